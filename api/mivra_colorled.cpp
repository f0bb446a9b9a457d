#include "mivra_colorled.h"
