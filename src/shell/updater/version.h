// Precedence of semantic versions, for deciding whether a release is newer than the running
// application.
#pragma once

#include <compare>

#include "shell/semver.h"

namespace kel::shell::updater {

// Numbers first; then a version with a pre-release ranks below the same one without;
// pre-release identifiers are compared one by one (numeric ones numerically and below
// alphanumeric ones; more identifiers rank higher when all before are equal). The build part
// is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace kel::shell::updater
