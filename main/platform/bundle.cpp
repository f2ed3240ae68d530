/*
 * Reads a bundle's Info.plist on construction and answers path, key and text lookups. Copies share
 * one Data block, so a strings table loaded through one copy serves the others. The main bundle
 * sits in a process-wide slot with its own mutex and is made on first use.
 */
#include "platform/bundle.h"

#include <map>
#include <mutex>

#include "platform/strings_table.h"

namespace platform {

struct Bundle::Data {
    std::filesystem::path bundlePath;
    PropertyList info;
    // Guards only tables; bundlePath and info are set in the constructor and not changed
    // afterwards, so they are read without a lock.
    std::mutex tablesMutex;
    // std::less<> allows a lookup by string_view without building a std::string.
    std::map<std::string, StringsTable, std::less<>> tables;
};

namespace {

std::mutex mainBundleMutex;
std::optional<Bundle> mainBundle;

std::filesystem::path mainBundlePathOfExecutable()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path(error);
    // "/opt/X.app/Contents/MacOS/x" yields "/opt/X.app", while "/usr/bin/x" fails the test below
    // and yields "/usr/bin".
    auto directory = executable.parent_path();
    const auto contents = directory.parent_path();
    if (directory.filename() == "MacOS" && contents.filename() == "Contents" &&
        contents.parent_path().extension() == ".app")
        return contents.parent_path();
    return directory;
}

}  // namespace

Bundle::Bundle(std::filesystem::path bundlePath) : data_(std::make_shared<Data>())
{
    data_->bundlePath = std::move(bundlePath);
    data_->info = PropertyList::readDictionary(data_->bundlePath / "Contents" / "Info.plist");
}

Bundle Bundle::main()
{
    // Held while the bundle is read, so two first callers cannot both create it. The result is a
    // copy sharing the data, and it keeps that data even if the slot is replaced later.
    std::lock_guard lock(mainBundleMutex);
    if (!mainBundle) mainBundle.emplace(mainBundlePathOfExecutable());
    return *mainBundle;
}

void Bundle::setMainBundlePathForTesting(const std::filesystem::path& bundlePath)
{
    std::lock_guard lock(mainBundleMutex);
    mainBundle.emplace(bundlePath);
}

const std::filesystem::path& Bundle::bundlePath() const { return data_->bundlePath; }

const PropertyList& Bundle::info() const { return data_->info; }

std::optional<std::filesystem::path> Bundle::executablePath() const
{
    auto name = infoString("CFBundleExecutable");
    // A name that climbs out of Contents/MacOS would point anywhere.
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        return std::nullopt;
    return contentsPath() / "MacOS" / *name;
}

std::optional<std::filesystem::path> Bundle::resourcePath(std::string_view name,
                                                          std::string_view extension) const
{
    std::string fileName(name);
    // An empty extension adds no dot: "logo" with "" looks for "logo", and with "png" for
    // "logo.png".
    if (!extension.empty()) fileName += "." + std::string(extension);
    auto path = resourcesPath() / fileName;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> Bundle::localizedString(std::string_view key, std::string_view table) const
{
    // The lock covers the load as well, so threads asking at once for a new table read it only
    // once. The languages are chosen at that load and stay fixed for the cached table.
    std::lock_guard lock(data_->tablesMutex);
    auto it = data_->tables.find(table);
    if (it == data_->tables.end())
        it = data_->tables
                 .emplace(std::string(table),
                          StringsTable::load(resourcesPath(), table, StringsTable::preferredLanguages()))
                 .first;
    return it->second.lookup(key);
}

}  // namespace platform
