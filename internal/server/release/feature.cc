/*
 * Decides whether an agent version reaches a gate's first version, answering false unless both
 * strings take part in the version order.
 */
#include "internal/server/release/feature.h"

#include "internal/version/version.h"

namespace tarno::server::release {

bool Feature::SupportedBy(std::string_view agent_version) const {
  if (!version::Ordered(agent_version) || !version::Ordered(Since)) return false;
  return !version::Less(agent_version, Since);
}

bool CertifiesGuestHostKeys(std::string_view agent_version) {
  return CertifiedHostKeys.SupportedBy(agent_version);
}

}  // namespace tarno::server::release
