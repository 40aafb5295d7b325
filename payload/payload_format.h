// The payload format: what the bootstrapper reads from its own image and the
// image inspector checks in it. Constants only, with no header of the
// platform's, so that the inspector (a program of the build machine) includes
// it as the product does; the build and the release tool ask the inspector
// (--limits, --check-name) rather than spell any of it again.
#pragma once

#include <stdint.h>

// The string-named resource types of the payload, one for each route of the
// setup program, in the order in which the bootstrapper enumerates them:
// the archive among the patch route's resources, then the first type that
// holds a setup program decides the route.
const wchar_t PAYLOAD_PATCH_TYPE[] = L"B7";
const wchar_t PAYLOAD_CABINET_TYPE[] = L"BL";
const wchar_t PAYLOAD_PLAIN_TYPE[] = L"BN";
const wchar_t* const PAYLOAD_ROUTE_ORDER[] = {PAYLOAD_PATCH_TYPE, PAYLOAD_CABINET_TYPE, PAYLOAD_PLAIN_TYPE};

// The name of a payload resource begins, in any letter case, with the prefix
// of its role; a name with neither fails the unpacking.
const wchar_t PAYLOAD_ARCHIVE_PREFIX[] = L"kolvex";
const wchar_t PAYLOAD_SETUP_PREFIX[] = L"setup";

// The largest payload resource, in bytes (2^30); an empty one is refused too.
const uint32_t PAYLOAD_SIZE_LIMIT = 0x40000000u;
