#include "internal/agent/seed/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/cloudinit/oracle_testutil.h"

namespace tarno::agent::seed {
namespace {

using nlohmann::json;
namespace oracle = cloudinit::testutil;

const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9 alice";
const std::string kCAKeys =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFirstCA ca-one\nssh-rsa AAAAB3NzaC1yc2EAAAADAQAB ca-two\n";
// Trailing newlines of the key must not become empty lines.
const std::string kPEM =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACBxXgHc1Xo7cZ6G2kJ9Yc1j8E2vQnRkq5xgGmZk0vA8tQAAAJgAAAAAAAAA\n"
    "-----END OPENSSH PRIVATE KEY-----\n\n";
const std::string kCert = "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQ host\n";

// A boundary of a's: the same archive on every run.
std::string FixedHex(size_t n) { return std::string(2 * n, 'a'); }

// The one document PyYAML (the reader cloud-init uses) makes of `text`.
json YAML(const std::string& text) {
  auto out = oracle::PyYAMLLoad({text});
  EXPECT_TRUE(out) << (out ? "" : out.error().Text());
  if (!out) return nullptr;
  const json& r = out->at(0);
  EXPECT_FALSE(r.contains("error")) << r.dump() << "\n" << text;
  if (!r.contains("docs") || r["docs"].size() != 1) return nullptr;
  return r["docs"][0];
}

// Content type and raw payload of each part of the multipart document `text`.
std::vector<std::pair<std::string, std::string>> Parts(const std::string& text) {
  auto parsed = oracle::PyEmailParse({text});
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Text());
  std::vector<std::pair<std::string, std::string>> parts;
  if (!parsed) return parts;
  const json& m = parsed->at(0);
  EXPECT_EQ(m["type"], "multipart/mixed");
  EXPECT_EQ(m["defects"], json::array());
  for (const json& p : m["parts"]) {
    auto raw = base::Base64Decode(p.value("payload", ""), base::Base64Variant::kStandard);
    parts.emplace_back(p["type"], raw ? *raw : "?");
  }
  return parts;
}

TEST(ValidateParamsTest, Refusals) {
  const struct {
    std::string name;
    Params p;
    std::string want;  // empty: accepted
  } cases[] = {
      {"hostname with CR", {.Hostname = "vm\r1"},
       "seed: Hostname must not contain newline or carriage return"},
      {"instance id with LF", {.Hostname = "vm1", .InstanceID = "id\n"},
       "seed: InstanceID must not contain newline or carriage return"},
      {"key with LF", {.Hostname = "vm1", .SSHAuthorizedKey = kKey + "\n"},
       "seed: SSHAuthorizedKey must not contain newline or carriage return"},
      {"MAC with CR", {.MAC = "52:54:00:00:00:01\r"},
       "seed: MAC must not contain newline or carriage return"},
      {"network MAC with LF", {.MAC = "52:54:00:00:00:01", .NetworkMAC = "52:54:00:00:00:02\n"},
       "seed: NetworkMAC must not contain newline or carriage return"},
      {"the first offender is named", {.Hostname = "a\n", .InstanceID = "b\n"},
       "seed: Hostname must not contain newline or carriage return"},
      {"network MAC without MAC", {.Hostname = "vm1", .NetworkMAC = "52:54:00:00:00:02"},
       "seed: NetworkMAC given without MAC — a two-NIC network-config matches both by "
       "hardware address"},
      {"multi-line fields are not checked",
       {.Hostname = "vm1", .UserData = "#cloud-config\n", .SSHUserCAAuthorizedKey = kCAKeys,
        .SSHHostKeyPEM = kPEM, .SSHHostCert = kCert, .MAC = "52:54:00:00:00:01"},
       ""},
  };
  for (const auto& c : cases) {
    auto st = validateParams(c.p);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
      auto docs = ComposeDocuments(c.p, FixedHex);
      ASSERT_FALSE(docs) << c.name;
      EXPECT_EQ(docs.error().Text(), c.want) << c.name;
    }
  }
}

TEST(UserDataTest, DefaultDocument) {
  const std::string without_key =
      "#cloud-config\nhostname: vm1\nusers:\n  - name: ubuntu\n"
      "    sudo: ALL=(ALL) NOPASSWD:ALL\n    shell: /bin/bash\n";
  EXPECT_EQ(userData({.Hostname = "vm1"}), without_key);
  EXPECT_EQ(YAML(without_key),
            json::parse(R"({"hostname": "vm1", "users": [{"name": "ubuntu",
                "sudo": "ALL=(ALL) NOPASSWD:ALL", "shell": "/bin/bash"}]})"));

  const std::string with_key = userData({.Hostname = "vm1", .SSHAuthorizedKey = kKey});
  EXPECT_EQ(with_key, "#cloud-config\nhostname: vm1\nusers:\n  - name: ubuntu\n"
                      "    sudo: ALL=(ALL) NOPASSWD:ALL\n    shell: /bin/bash\n"
                      "    ssh_authorized_keys:\n      - " + kKey + "\n");
  json want = json::parse(R"({"hostname": "vm1", "users": [{"name": "ubuntu",
      "sudo": "ALL=(ALL) NOPASSWD:ALL", "shell": "/bin/bash"}]})");
  want["users"][0]["ssh_authorized_keys"] = json::array({kKey});
  EXPECT_EQ(YAML(with_key), want);

  // The tenant's own data is taken byte for byte, and the key is not added to it.
  const std::string own = "#!/bin/sh\necho hi\n";
  EXPECT_EQ(userData({.Hostname = "vm1", .SSHAuthorizedKey = kKey, .UserData = own}), own);
}

TEST(MetaDataTest, InstanceIDOrHostname) {
  EXPECT_EQ(metaData({.Hostname = "vm1", .InstanceID = "0123456789abcdef0123456789abcdef"}),
            "instance-id: 0123456789abcdef0123456789abcdef\nlocal-hostname: vm1\n");
  EXPECT_EQ(metaData({.Hostname = "vm1"}), "instance-id: vm1\nlocal-hostname: vm1\n");
}

TEST(NetworkConfigTest, OneAndTwoCards) {
  const std::string one = networkConfig({.MAC = "52:54:00:12:34:56"});
  EXPECT_EQ(one,
            "network:\n"
            "  version: 2\n"
            "  ethernets:\n"
            "    primary:\n"
            "      match:\n"
            "        name: \"en*\"\n"
            "      dhcp4: true\n"
            "      dhcp-identifier: mac\n"
            "      dhcp4-overrides:\n"
            "        route-metric: 100\n");
  EXPECT_EQ(one.find("52:54"), std::string::npos);

  const std::string two =
      networkConfig({.MAC = "52:54:00:12:34:56", .NetworkMAC = "52:54:00:ab:cd:ef"});
  EXPECT_EQ(two,
            "network:\n"
            "  version: 2\n"
            "  ethernets:\n"
            "    primary:\n"
            "      match:\n"
            "        macaddress: \"52:54:00:12:34:56\"\n"
            "      dhcp4: true\n"
            "      dhcp-identifier: mac\n"
            "      dhcp4-overrides:\n"
            "        route-metric: 100\n"
            "    net1:\n"
            "      match:\n"
            "        macaddress: \"52:54:00:ab:cd:ef\"\n"
            "      dhcp4: true\n"
            "      dhcp-identifier: mac\n"
            "      dhcp4-overrides:\n"
            "        route-metric: 200\n");
  EXPECT_EQ(YAML(two), json::parse(R"({"network": {"version": 2, "ethernets": {
      "primary": {"match": {"macaddress": "52:54:00:12:34:56"}, "dhcp4": true,
                  "dhcp-identifier": "mac", "dhcp4-overrides": {"route-metric": 100}},
      "net1": {"match": {"macaddress": "52:54:00:ab:cd:ef"}, "dhcp4": true,
               "dhcp-identifier": "mac", "dhcp4-overrides": {"route-metric": 200}}}}})"));
}

TEST(SSHDDropInTest, EachCombination) {
  const struct {
    std::string name;
    Params p;
    std::string want;
  } cases[] = {
      {"neither", {}, ""},
      {"user CA", {.SSHUserCAAuthorizedKey = kCAKeys},
       "TrustedUserCAKeys /etc/ssh/tarno_user_ca.pub\n"},
      {"host key", {.SSHHostKeyPEM = kPEM, .SSHHostCert = kCert},
       "HostKey /etc/ssh/ssh_host_ed25519_key\n"
       "HostCertificate /etc/ssh/ssh_host_ed25519_key-cert.pub\n"},
      {"both", {.SSHUserCAAuthorizedKey = kCAKeys, .SSHHostKeyPEM = kPEM, .SSHHostCert = kCert},
       "TrustedUserCAKeys /etc/ssh/tarno_user_ca.pub\n"
       "HostKey /etc/ssh/ssh_host_ed25519_key\n"
       "HostCertificate /etc/ssh/ssh_host_ed25519_key-cert.pub\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sshdDropIn(c.p), c.want) << c.name;
}

// The document without keys: no ssh_keys, no user-CA file, no drop-in and no sshd reload.
const std::string kMinimalDoc = R"doc(#cloud-config
merge_how: "list(prepend)+dict(recurse_array,no_replace)+str()"
growpart:
  mode: "off"
write_files:
  - path: /etc/chrony/conf.d/tarno-clock.conf
    permissions: '0644'
    content: |
      # Step the clock at any update, not just the first few after boot: this guest's
      # host can suspend, and the guest cannot observe the gap on its own.
      makestep 1 -1
runcmd:
  - ["sh", "-c", "printf ',+\\n' | sfdisk --no-reread --no-tell-kernel -N 1 /dev/vda; partx -u /dev/vda; resize2fs /dev/vda1"]
  - ["sh", "-c", "systemctl try-restart chrony.service 2>/dev/null || :"]
)doc";

const std::string kFullDoc = R"doc(#cloud-config
merge_how: "list(prepend)+dict(recurse_array,no_replace)+str()"
growpart:
  mode: "off"
ssh_keys:
  ed25519_private: |
    -----BEGIN OPENSSH PRIVATE KEY-----
    b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
    QyNTUxOQAAACBxXgHc1Xo7cZ6G2kJ9Yc1j8E2vQnRkq5xgGmZk0vA8tQAAAJgAAAAAAAAA
    -----END OPENSSH PRIVATE KEY-----
  ed25519_certificate: |
    ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQ host
write_files:
  - path: /etc/ssh/tarno_user_ca.pub
    permissions: '0644'
    content: |
      ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFirstCA ca-one
      ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB ca-two
  - path: /etc/ssh/sshd_config.d/tarno-ca.conf
    permissions: '0644'
    content: |
      TrustedUserCAKeys /etc/ssh/tarno_user_ca.pub
      HostKey /etc/ssh/ssh_host_ed25519_key
      HostCertificate /etc/ssh/ssh_host_ed25519_key-cert.pub
  - path: /etc/chrony/conf.d/tarno-clock.conf
    permissions: '0644'
    content: |
      # Step the clock at any update, not just the first few after boot: this guest's
      # host can suspend, and the guest cannot observe the gap on its own.
      makestep 1 -1
runcmd:
  - ["sh", "-c", "printf ',+\\n' | sfdisk --no-reread --no-tell-kernel -N 1 /dev/vda; partx -u /dev/vda; resize2fs /dev/vda1"]
  - ["sh", "-c", "sshd -t && systemctl reload sshd"]
  - ["sh", "-c", "systemctl try-restart chrony.service 2>/dev/null || :"]
)doc";

const Params kFull = {.Hostname = "vm1",
                      .SSHUserCAAuthorizedKey = kCAKeys,
                      .SSHHostKeyPEM = kPEM,
                      .SSHHostCert = kCert,
                      .MAC = "52:54:00:12:34:56"};

TEST(TarnoConfigDocTest, ExactText) {
  EXPECT_EQ(tarnoConfigDoc({.Hostname = "vm1", .MAC = "52:54:00:12:34:56"}), kMinimalDoc);
  EXPECT_EQ(tarnoConfigDoc(kFull), kFullDoc);
}

// What cloud-init will read: the escape gives printf one backslash, the blocks give the
// key, the certificate and the files with exactly one final newline.
TEST(TarnoConfigDocTest, ParsesAsCloudInitReadsIt) {
  const std::string grow =
      "printf ',+\\n' | sfdisk --no-reread --no-tell-kernel -N 1 /dev/vda; partx -u /dev/vda; "
      "resize2fs /dev/vda1";
  ASSERT_EQ(grow.find("\\\\"), std::string::npos);
  const std::string chrony_rule =
      "# Step the clock at any update, not just the first few after boot: this guest's\n"
      "# host can suspend, and the guest cannot observe the gap on its own.\nmakestep 1 -1\n";
  const json chrony = {{"path", "/etc/chrony/conf.d/tarno-clock.conf"},
                       {"permissions", "0644"},
                       {"content", chrony_rule}};
  const json restart = {"sh", "-c", "systemctl try-restart chrony.service 2>/dev/null || :"};

  const json minimal = {
      {"merge_how", "list(prepend)+dict(recurse_array,no_replace)+str()"},
      {"growpart", {{"mode", "off"}}},
      {"write_files", json::array({chrony})},
      {"runcmd", json::array({json::array({"sh", "-c", grow}), restart})},
  };
  EXPECT_EQ(YAML(tarnoConfigDoc({.Hostname = "vm1"})), minimal);

  const json full = {
      {"merge_how", "list(prepend)+dict(recurse_array,no_replace)+str()"},
      {"growpart", {{"mode", "off"}}},
      {"ssh_keys",
       {{"ed25519_private", kPEM.substr(0, kPEM.size() - 1)}, {"ed25519_certificate", kCert}}},
      {"write_files",
       json::array({{{"path", "/etc/ssh/tarno_user_ca.pub"},
                     {"permissions", "0644"},
                     {"content", kCAKeys}},
                    {{"path", "/etc/ssh/sshd_config.d/tarno-ca.conf"},
                     {"permissions", "0644"},
                     {"content", sshdDropIn(kFull)}},
                    chrony})},
      {"runcmd", json::array({json::array({"sh", "-c", grow}),
                              json::array({"sh", "-c", "sshd -t && systemctl reload sshd"}),
                              restart})},
  };
  EXPECT_EQ(YAML(tarnoConfigDoc(kFull)), full);
}

TEST(ComposeUserDataTest, AgentDocumentComesLast) {
  const std::string archive =
      "Content-Type: multipart/mixed; boundary=\"frontier\"\nMIME-Version: 1.0\n\n"
      "--frontier\nContent-Type: text/x-shellscript\n\n#!/bin/sh\necho first\n"
      "--frontier\nContent-Type: text/cloud-config\n\n#cloud-config\nhostname: h\n"
      "--frontier--\n";
  const std::string agent = tarnoConfigDoc(kFull);
  const struct {
    std::string name, user_data;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"default document", "",
       {{"text/cloud-config", userData({.Hostname = "vm1"})}, {"text/cloud-config", agent}}},
      {"tenant cloud-config", "#cloud-config\npackages: [git]\n",
       {{"text/cloud-config", "#cloud-config\npackages: [git]\n"},
        {"text/cloud-config", agent}}},
      {"tenant script", "#!/bin/bash\necho hi\n",
       {{"text/x-shellscript", "#!/bin/bash\necho hi\n"}, {"text/cloud-config", agent}}},
      {"tenant archive keeps its parts", archive,
       {{"text/x-shellscript", "#!/bin/sh\necho first"},
        {"text/cloud-config", "#cloud-config\nhostname: h"},
        {"text/cloud-config", agent}}},
  };
  for (const auto& c : cases) {
    Params p = kFull;
    p.UserData = c.user_data;
    auto out = composeUserData(p, FixedHex);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    EXPECT_EQ(Parts(*out), c.want) << c.name;
  }
}

TEST(ComposeUserDataTest, GzipIsRefused) {
  Params p = kFull;
  p.UserData = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8);
  auto out = composeUserData(p, FixedHex);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "seed: cannot compose tarno's cloud-config with gzip user-data: gzip payloads "
            "cannot be given a MIME part header");
  auto cause = out.error().Cause();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->Text(),
            "cannot compose tarno's cloud-config with gzip user-data: gzip payloads cannot be "
            "given a MIME part header");
  ASSERT_TRUE(cause->Cause());
  EXPECT_EQ(cause->Cause()->Text(), "gzip payloads cannot be given a MIME part header");
}

TEST(ComposeDocumentsTest, AllThree) {
  Params p = kFull;
  p.InstanceID = "0123456789abcdef0123456789abcdef";
  p.NetworkMAC = "52:54:00:ab:cd:ef";
  auto docs = ComposeDocuments(p, FixedHex);
  ASSERT_TRUE(docs) << docs.error().Text();
  auto user_data = composeUserData(p, FixedHex);
  ASSERT_TRUE(user_data);
  EXPECT_EQ(docs->user_data, *user_data);
  EXPECT_EQ(docs->meta_data, metaData(p));
  EXPECT_EQ(docs->network_config, networkConfig(p));
  EXPECT_NE(docs->network_config.find("52:54:00:ab:cd:ef"), std::string::npos);
}

}  // namespace
}  // namespace tarno::agent::seed
