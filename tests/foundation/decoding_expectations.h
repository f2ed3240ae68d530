#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json_decoding_error.h"

namespace qb::test {

// Decodes `document` with `decode` and checks that it fails with `kind` at `keyPath`.
template <class Decode>
void expectDecodingError(Decode decode, std::string_view document, platform::JsonDecodingError::Kind kind,
                         const std::string& keyPath)
{
    try {
        decode(document);
        ADD_FAILURE() << "decoded: " << document;
    } catch (const platform::JsonDecodingError& error) {
        EXPECT_EQ(error.kind(), kind) << document << "\n" << error.what();
        EXPECT_EQ(error.keyPath(), keyPath) << document << "\n" << error.what();
    }
}

}  // namespace qb::test
