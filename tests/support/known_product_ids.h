// The five product identifiers written out, as the update client names its
// client-state keys. Tests build key names from these, never from the
// product's own constants, so that a wrong constant fails them.
#pragma once

namespace known_product_ids {

const wchar_t PRIMARY[] = L"{5C3E0B71-2A9D-4f68-B1E4-7D20C95A3F18}";
const wchar_t SXS[] = L"{9e7d4b20-31ac-4f05-a6d8-c2b71e0f5d93}";
const wchar_t FRAME[] = L"{D04A7E3B-6C19-4B2E-9F57-0A8C3D61E2B4}";
const wchar_t MULTI[] = L"{73B1F0C9-E2D8-4a61-8C3F-5B9E06A4D7C2}";
const wchar_t LAUNCHER[] = L"{2F86C4D1-9B3A-4e07-A5D2-E81C7F39B60A}";

}  // namespace known_product_ids
