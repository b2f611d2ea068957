#include "internal/agent/seed/documents.h"

#include <fmt/format.h>

#include "internal/cloudinit/cloudinit.h"

namespace tarno::agent::seed {
namespace {

constexpr std::string_view kUserCAPath = "/etc/ssh/tarno_user_ca.pub";
constexpr std::string_view kDropInPath = "/etc/ssh/sshd_config.d/tarno-ca.conf";
constexpr std::string_view kChronyPath = "/etc/chrony/conf.d/tarno-clock.conf";
constexpr std::string_view kChronyRule =
    "# Step the clock at any update, not just the first few after boot: this guest's\n"
    "# host can suspend, and the guest cannot observe the gap on its own.\n"
    "makestep 1 -1\n";
// Grows partition 1 to the end of the disk, tells the kernel, and grows its file system.
// The document holds "\\n", YAML's escape for a backslash, so printf receives "\n".
constexpr std::string_view kGrowRoot =
    "printf ',+\\\\n' | sfdisk --no-reread --no-tell-kernel -N 1 /dev/vda; "
    "partx -u /dev/vda; resize2fs /dev/vda1";
constexpr std::string_view kReloadSSHD = "sshd -t && systemctl reload sshd";
constexpr std::string_view kRestartChrony = "systemctl try-restart chrony.service 2>/dev/null || :";

// `content` without its trailing newlines, split at "\n"; `line` is called for each piece
// (an empty content gives one empty piece).
template <typename F>
void EachLine(std::string_view content, F line) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  for (;;) {
    const size_t nl = content.find('\n');
    line(content.substr(0, nl));
    if (nl == std::string_view::npos) return;
    content.remove_prefix(nl + 1);
  }
}

void WriteRuncmd(std::string& out, std::string_view command) {
  out += fmt::format("  - [\"sh\", \"-c\", \"{}\"]\n", command);
}

}  // namespace

base::Status validateParams(const Params& p) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"Hostname", &p.Hostname}, {"InstanceID", &p.InstanceID},
      {"SSHAuthorizedKey", &p.SSHAuthorizedKey}, {"MAC", &p.MAC},
      {"NetworkMAC", &p.NetworkMAC},
  };
  for (const auto& [name, value] : fields) {
    if (value->find_first_of("\r\n") != std::string::npos) {
      return base::Failf("seed: {} must not contain newline or carriage return", name);
    }
  }
  if (!p.NetworkMAC.empty() && p.MAC.empty()) {
    return base::Fail(
        "seed: NetworkMAC given without MAC — a two-NIC network-config matches both by "
        "hardware address");
  }
  return {};
}

std::string userData(const Params& p) {
  if (!p.UserData.empty()) return p.UserData;
  const std::string keys =
      p.SSHAuthorizedKey.empty()
          ? std::string()
          : fmt::format("\n    ssh_authorized_keys:\n      - {}", p.SSHAuthorizedKey);
  return fmt::format(
      "#cloud-config\nhostname: {}\nusers:\n  - name: {}\n    sudo: ALL=(ALL) "
      "NOPASSWD:ALL\n    shell: /bin/bash{}\n",
      p.Hostname, kLoginUser, keys);
}

base::Result<std::string> composeUserData(const Params& p,
                                          const cloudinit::RandomHex& random_hex) {
  auto out = cloudinit::AppendCloudConfig(userData(p), tarnoConfigDoc(p), random_hex);
  if (!out) return base::Fail(base::Error::Wrap("seed", out.error()));
  return out;
}

std::string sshdDropIn(const Params& p) {
  std::string out;
  if (!p.SSHUserCAAuthorizedKey.empty()) out += "TrustedUserCAKeys /etc/ssh/tarno_user_ca.pub\n";
  if (!p.SSHHostKeyPEM.empty()) {
    out += "HostKey /etc/ssh/ssh_host_ed25519_key\n";
    out += "HostCertificate /etc/ssh/ssh_host_ed25519_key-cert.pub\n";
  }
  return out;
}

void writeFileBlock(std::string& out, std::string_view path, std::string_view content) {
  out += fmt::format("  - path: {}\n", path);
  out += "    permissions: '0644'\n";
  out += "    content: |\n";
  EachLine(content, [&](std::string_view line) {
    out += "      ";
    out += line;
    out += '\n';
  });
}

void writeBlockScalar(std::string& out, std::string_view indent, std::string_view key,
                      std::string_view content) {
  out += fmt::format("{}{}: |\n", indent, key);
  EachLine(content, [&](std::string_view line) {
    out += indent;
    out += "  ";
    out += line;
    out += '\n';
  });
}

std::string tarnoConfigDoc(const Params& p) {
  const std::string drop_in = sshdDropIn(p);
  std::string out;
  out += "#cloud-config\n";
  out += "merge_how: \"list(prepend)+dict(recurse_array,no_replace)+str()\"\n";
  // cloud-init's own partition growing stays off: the first runcmd entry does it.
  out += "growpart:\n";
  out += "  mode: \"off\"\n";
  if (!p.SSHHostKeyPEM.empty()) {
    out += "ssh_keys:\n";
    writeBlockScalar(out, "  ", "ed25519_private", p.SSHHostKeyPEM);
    writeBlockScalar(out, "  ", "ed25519_certificate", p.SSHHostCert);
  }
  out += "write_files:\n";
  if (!p.SSHUserCAAuthorizedKey.empty()) {
    writeFileBlock(out, kUserCAPath, p.SSHUserCAAuthorizedKey);
  }
  if (!drop_in.empty()) writeFileBlock(out, kDropInPath, drop_in);
  writeFileBlock(out, kChronyPath, kChronyRule);
  out += "runcmd:\n";
  WriteRuncmd(out, kGrowRoot);
  if (!drop_in.empty()) WriteRuncmd(out, kReloadSSHD);
  WriteRuncmd(out, kRestartChrony);
  return out;
}

std::string metaData(const Params& p) {
  return fmt::format("instance-id: {}\nlocal-hostname: {}\n",
                     p.InstanceID.empty() ? p.Hostname : p.InstanceID, p.Hostname);
}

std::string networkConfig(const Params& p) {
  // Two cards cannot both match "en*": each is then matched by its hardware address.
  const std::string primary_match = p.NetworkMAC.empty()
                                        ? std::string("        name: \"en*\"\n")
                                        : fmt::format("        macaddress: \"{}\"\n", p.MAC);
  std::string out =
      "network:\n"
      "  version: 2\n"
      "  ethernets:\n"
      "    primary:\n"
      "      match:\n" +
      primary_match +
      "      dhcp4: true\n"
      "      dhcp-identifier: mac\n"
      "      dhcp4-overrides:\n"
      "        route-metric: 100\n";
  if (!p.NetworkMAC.empty()) {
    out += fmt::format(
        "    net1:\n"
        "      match:\n"
        "        macaddress: \"{}\"\n"
        "      dhcp4: true\n"
        "      dhcp-identifier: mac\n"
        "      dhcp4-overrides:\n"
        "        route-metric: 200\n",
        p.NetworkMAC);
  }
  return out;
}

base::Result<Documents> ComposeDocuments(const Params& p,
                                         const cloudinit::RandomHex& random_hex) {
  if (auto st = validateParams(p); !st) return base::Fail(st.error());
  auto user_data = composeUserData(p, random_hex);
  if (!user_data) return base::Fail(user_data.error());
  return Documents{std::move(*user_data), metaData(p), networkConfig(p)};
}

}  // namespace tarno::agent::seed
