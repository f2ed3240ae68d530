/*
 * Turns JSON text into an edition description in two steps, parse then decode; a missing kind
 * makes decoding fail, a missing channelId or tid does not.
 */
#include "foundation/entry_descriptor.h"

#include "foundation/widgets_prevention.h"

EntryDescriptor EntryDescriptor::fromJson(std::string_view document)
{
    return decode(platform::JsonObjectReader::parse(document));
}

EntryDescriptor EntryDescriptor::decode(const platform::JsonObjectReader& object)
{
    return EntryDescriptor{
        .kind = object.required<std::string>("kind"),
        .channelId = object.optional<std::string>("channelId"),
        .tid = object.optional<Tid>("tid"),
    };
}
