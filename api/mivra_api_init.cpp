#include "mivra_api.h"
