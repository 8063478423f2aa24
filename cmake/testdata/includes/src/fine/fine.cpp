#include <vector>

#include "base/base.h"
#include "fine/internal/own.h"
#include "generated/not_in_the_tree.h"
