#include "zjson.h"
