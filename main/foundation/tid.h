#pragma once

#include <string>
#include <string_view>

#include "platform/json_object_reader.h"
#include "platform/json_writer.h"

// The four tracking ids of a channel build. They stay text (leading zeros
// survive); only telemetry turns them into numbers.
struct Tid {
    std::string tid1;
    std::string tid2;
    std::string tod1;
    std::string tod2;

    // All four members are required strings.
    static Tid decode(const platform::JsonObjectReader& object);
    // {"tid1":...,"tid2":...,"tod1":...,"tod2":...}, all as strings.
    void encode(platform::JsonWriter& writer) const;

    friend bool operator==(const Tid&, const Tid&) = default;
};
