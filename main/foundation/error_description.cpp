/*
 * Sorts a captured exception by rethrowing it and letting the catch clauses match its type,
 * because an exception_ptr gives no direct access to the object it holds.
 */
#include "foundation/error_description.h"

#include "foundation/install_failure.h"
#include "foundation/widgets_prevention.h"
#include "platform/cancellation_error.h"
#include "platform/url_error.h"

bool isCancellation(const std::exception_ptr& error)
{
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (const InstallFailure& failure) {
        return failure.isCancellation();
    } catch (const platform::UrlError& failure) {
        return failure.code() == platform::UrlError::cancelled;
    } catch (...) {
        return false;
    }
}

std::string localizedDescription(const std::exception_ptr& error)
{
    // Rethrowing a null pointer is undefined behaviour, so "no error" gives an empty text here.
    if (!error) return {};
    try {
        // InstallFailure derives from std::exception, so its clause has to come first to be
        // reached.
        std::rethrow_exception(error);
    } catch (const InstallFailure& failure) {
        return failure.errorDescription();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}
