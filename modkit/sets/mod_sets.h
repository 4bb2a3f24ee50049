// Mod sets for shared games: which enabled features must match between
// machines (the cosmetic allowlist, package digests and presentation-only
// claims decide the exemptions), the effective-set text, the comparison with a
// host's text and the provider operations that adopting it uses. The C entries
// are in mod_session_c.h.
#pragma once
#include <string>

#include "modkit/runtime/mod_runtime.h"

namespace Ostrelvane {

// SHA-256 of the package version's archive, cached per id@version until the
// next initialisation (a failure is cached as the empty text).
bool package_digest(const std::string& package_id, const std::string& version, std::string& out);
// The feature's presentation-only claim holds: every plugin is a registered
// presentation plugin and the package ships no file besides manifests.
bool claim_admissible(const Package& package, const Feature& feature);
// The allowlist names the package version (and, with a digest, its content).
bool cosmetic_allowed(const Package& package);
bool feature_exempt(const Package& package, const Feature& feature);

// The local effective set ("(none)\n" when nothing must match).
std::string effective_set_text();
// Comparison with a host's effective set: code 0..4 and the player's message.
int check_set(const std::string& host_set, std::string& message);

// Switches one feature on (with its requirements) or off (with what requires
// it); 1 when the package and feature were found.
int provider_feature_enable(void* context, const char* package_id, const char* feature_id, int enable);
bool provider_feature_set_option(const char* package_id, const char* feature_id, const char* option_id,
                                 const char* value);

}  // namespace Ostrelvane
