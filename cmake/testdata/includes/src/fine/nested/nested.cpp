// a package of its own: not judged by the DEPS of fine
#include "top/top.h"
