#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/running_program.h"

namespace qb::test {

using XWindow = unsigned long;

// An X server of one test's own (Xvfb on a display number it picks itself,
// no TCP), and what a user does on it, through xdotool and ImageMagick: find
// a window, press a key, click, take a picture. Stopped and reaped when the
// object goes. Waits end with an exception after `timeout`: they guard
// against a hang and measure nothing.
class XvfbDisplay {
public:
    struct Geometry {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return name_; }
    // What a program needs to open its windows here with Qt's X11 platform.
    EnvironmentChanges environment() const;

    // Windows are named by their process and exact title and looked up
    // afresh for each action: Qt may replace a window's X window when its
    // buttons change.

    // The visible windows of process `pid` whose title is exactly `title`.
    std::vector<XWindow> visibleWindows(pid_t pid, const std::string& title) const;
    // The first of them, once there is one.
    XWindow waitForWindow(pid_t pid, const std::string& title,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    Geometry geometry(pid_t pid, const std::string& title) const;
    // Waits until the window's content is `height` high (animations done).
    void waitForHeight(pid_t pid, const std::string& title, int height,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Gives the window the keyboard focus, then presses `key` (an X key name
    // such as "Return") as a real keyboard would.
    void pressKey(pid_t pid, const std::string& title, const std::string& key) const;
    // Moves the pointer to (x, y) inside the window and clicks the left button.
    void click(pid_t pid, const std::string& title, int x, int y) const;
    // A PNG of what the screen shows where these windows are: the smallest
    // rectangle holding all of them, so a box shown over a window is in it.
    void screenshot(pid_t pid, const std::vector<std::string>& titles,
                    const std::filesystem::path& png) const;

private:
    std::string run(const std::string& tool, const std::vector<std::string>& arguments) const;

    pid_t pid_ = -1;
    std::string name_;
};

// Where whole-program tests leave what a person may want to look at
// (screenshots): <build>/test-output/<suite>, made on first use.
std::filesystem::path testOutputDirectory(const std::string& suite);

}  // namespace qb::test
