#pragma once

#include <exception>
#include <string>

// How the installer tells and shows an error of any kind.

// Whether `error` stands for a cancellation: the task-cancellation error, a
// cancelled download (InstallFailure's cancelled case) or a URL request that
// ended with the cancelled code.
bool isCancellation(const std::exception_ptr& error);

// The error's localized description: an InstallFailure's errorDescription,
// the text of any other error.
std::string localizedDescription(const std::exception_ptr& error);
