/*
 * Prepares the on-disk state that telemetry tests start from, a bundle with chosen Info.plist keys
 * and an opt-out file under the home directory, and runs coroutine bodies to their end.
 */
#include "telemetry_test_support.h"

#include <plist/plist.h>

#include <QEventLoop>
#include <fstream>
#include <sstream>

#include "foundation/installer_log.h"
#include "platform/bundle.h"
#include "platform/home_directory.h"
#include "platform/main_task.h"
#include "support/patient_timeout.h"
#include "support/run_to_end.h"

namespace qb::test {
namespace {

std::filesystem::path optOutFile() { return platform::homeDirectory() / ".quillbox" / "quillbox.json"; }

}  // namespace

InfoKeys validTelemetryKeys(const std::string& endpoint)
{
    // Numbers are given as text here, the time-out included; tests can replace a value with an
    // integer to get the wrong type.
    return {
        {"QBTelemetryURL", endpoint},
        {"QBTelemetryAppID", std::string("app-123")},
        {"QBTelemetryVersion", std::string("2.4.1")},
        {"QBTelemetryTid1", std::string("11")},
        {"QBTelemetryTid2", std::string("12")},
        {"QBTelemetryTod1", std::string("13")},
        {"QBTelemetryTod2", std::string("14")},
        {"QBTelemetryTimeout", std::to_string(kPatientTimeout.count())},
    };
}

void useMainBundle(const std::filesystem::path& directory, const InfoKeys& keys)
{
    const auto bundle = directory / "Quillbox Installer.app";
    std::filesystem::create_directories(bundle / "Contents");
    plist_t info = plist_new_dict();
    for (const auto& [key, value] : keys) {
        if (const auto* text = std::get_if<std::string>(&value))
            plist_dict_set_item(info, key.c_str(), plist_new_string(text->c_str()));
        else
            plist_dict_set_item(info, key.c_str(),
                                plist_new_uint(static_cast<std::uint64_t>(std::get<std::int64_t>(value))));
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(info, &xml, &length);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // bundle path is switched. Truncating drops keys from an earlier layout.
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc).write(xml, length);
    plist_to_xml_free(xml);
    plist_free(info);
    platform::Bundle::setMainBundlePathForTesting(bundle);
}

void writeOptOutFile(const std::string& contents)
{
    // Clears a directory that may sit at this path, which would keep the stream from opening.
    removeOptOutFile();
    std::filesystem::create_directories(optOutFile().parent_path());
    std::ofstream(optOutFile(), std::ios::binary) << contents;
}

void removeOptOutFile() { std::filesystem::remove_all(optOutFile()); }

void runTask(std::function<QCoro::Task<void>(platform::CancellationToken)> body)
{
    const auto task = runToEnd(std::move(body));
    // Passes an exception from the body on to the calling test, which would otherwise carry on
    // unaware.
    if (task.error()) std::rethrow_exception(task.error());
}

}  // namespace qb::test
