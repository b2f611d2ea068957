/*
 * Adds a key or a document to user data by detecting its format first and passing that format on
 * to appendPart. Cloud-config is the exception for keys, as it is merged in place. The two
 * functions also differ on failure: one hides the inner error, the other wraps it.
 */
#include "internal/cloudinit/cloudinit.h"

#include <fmt/format.h>

namespace tarno::cloudinit {

base::Result<std::string> AddSSHKey(std::string_view user_data, std::string_view key,
                                    const RandomHex& random_hex) {
  const format f = detectFormat(user_data);
  // Returns before `refused` can apply, so merge errors keep their own text and the result stays a
  // plain document.
  if (f == formatCloudConfig) return mergeSSHKey(user_data, key);
  // The user learns which format blocked the key; the inner cause would not help them.
  auto refused = [&] {
    return base::Failf(
        "cannot add an ssh key to {} user-data; include the key in the user-data itself",
        String(f));
  };
  auto key_part = keyPart(key);
  if (!key_part) return refused();
  auto out = appendPart(user_data, f, *key_part, random_hex);
  if (!out) return refused();
  return out;
}

base::Result<std::string> AppendCloudConfig(std::string_view user_data, std::string_view doc,
                                            const RandomHex& random_hex) {
  const format f = detectFormat(user_data);
  auto out = appendPart(user_data, f, typedPart("text/cloud-config", std::string(doc)),
                        random_hex);
  if (!out) {
    return base::Fail(base::Error::Wrap(
        fmt::format("cannot compose tarno's cloud-config with {} user-data", String(f)),
        out.error()));
  }
  return out;
}

}  // namespace tarno::cloudinit
