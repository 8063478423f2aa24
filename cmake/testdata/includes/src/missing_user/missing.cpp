  #  include "base/base.h"
