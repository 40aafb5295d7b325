// Product identifiers: the names under which the update client keeps each
// product's state in the registry.
#pragma once

#include "text/bounded_string.h"

extern const WideChar PRODUCT_ID_PRIMARY[];
extern const WideChar PRODUCT_ID_SXS[];
extern const WideChar PRODUCT_ID_FRAME[];
extern const WideChar PRODUCT_ID_MULTI[];
extern const WideChar PRODUCT_ID_LAUNCHER[];
