/*
 * Reads and writes the four ids as JSON strings under matching keys; an id such as "007" keeps its
 * zeros because no step here makes it a number.
 */
#include "foundation/tid.h"

#include "foundation/widgets_prevention.h"

Tid Tid::decode(const platform::JsonObjectReader& object)
{
    return Tid{
        .tid1 = object.required<std::string>("tid1"),
        .tid2 = object.required<std::string>("tid2"),
        .tod1 = object.required<std::string>("tod1"),
        .tod2 = object.required<std::string>("tod2"),
    };
}

void Tid::encode(platform::JsonWriter& writer) const
{
    writer.beginObject()
        .field("tid1", tid1)
        .field("tid2", tid2)
        .field("tod1", tod1)
        .field("tod2", tod2)
        .endObject();
}
