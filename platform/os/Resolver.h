#pragma once

#include "platform/os/System.h"

#include <optional>
#include <string>

// Each system's implementation behind HostNotFoundReason, for platform/os alone.
namespace os::resolver {

// One lookup of aHost, waited for however long the resolver takes: its number and text, or
// nothing when the name resolves.
std::optional<ResolverError> LookUpOnce(const std::string& aHost);
// The system's "try again later" reason.
ResolverError TryAgainLater();

} // namespace os::resolver
