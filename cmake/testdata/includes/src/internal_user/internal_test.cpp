#include "base/internal/detail.h"
