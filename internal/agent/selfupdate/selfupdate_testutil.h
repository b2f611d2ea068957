// Release archives for tests of the self-update: gzip-compressed tar made with libarchive.
#pragma once

#include <string>
#include <vector>

namespace tarno::agent::selfupdate::testutil {

struct Member {
  std::string name;
  std::string content;
  bool dir = false;  // a directory entry (content ignored)
};

// A gzip'd tar holding `members` in order, as bytes; the same members give the same bytes.
std::string TarGz(const std::vector<Member>& members);

}  // namespace tarno::agent::selfupdate::testutil
