// The kernel filter of the address snooper: IPv4 UDP frames from port 67 to port 68 that are
// not later fragments, at most kSnaplen bytes of each. Everything else stays in the kernel,
// so a snooper wakes only for DHCP replies on its tap.
//
// The program is written with absolute jump targets, as it is read, and assembled at compile
// time into the kernel's socket-filter form, whose jumps are relative; the assembler refuses
// a target that is not ahead, beyond the end or too far, and a program that does not end in
// a return.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::agent::netsnoop {

inline constexpr uint32_t kSnaplen = 2048;

// One instruction; jt and jf are instruction numbers, -1 for none.
struct Insn {
  uint16_t code;
  uint32_t k;
  int jt = -1;
  int jf = -1;
};

inline constexpr size_t kFilterLen = 13;

// clang-format off
inline constexpr std::array<Insn, kFilterLen> kDHCPReplyFilter = {{
    {BPF_LD | BPF_H | BPF_ABS, 12},                   // 0: EtherType
    {BPF_JMP | BPF_JEQ | BPF_K, 0x800, 2, 12},         // 1: IPv4, else drop
    {BPF_LD | BPF_B | BPF_ABS, 23},                   // 2: IP protocol
    {BPF_JMP | BPF_JEQ | BPF_K, 17, 4, 12},            // 3: UDP, else drop
    {BPF_LD | BPF_H | BPF_ABS, 20},                   // 4: flags and fragment offset
    {BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 12, 6},       // 5: a later fragment: drop
    {BPF_LDX | BPF_B | BPF_MSH, 14},                  // 6: X = IP header length
    {BPF_LD | BPF_H | BPF_IND, 14},                   // 7: UDP source port
    {BPF_JMP | BPF_JEQ | BPF_K, 67, 9, 12},            // 8: from 67, else drop
    {BPF_LD | BPF_H | BPF_IND, 16},                   // 9: UDP destination port
    {BPF_JMP | BPF_JEQ | BPF_K, 68, 11, 12},           // 10: to 68, else drop
    {BPF_RET | BPF_K, kSnaplen},                      // 11: accept
    {BPF_RET | BPF_K, 0},                             // 12: drop
}};
// clang-format on

template <size_t N>
struct Assembled {
  std::array<sock_filter, N> prog{};
  std::string_view err;  // empty when the program assembled
};

template <size_t N>
constexpr Assembled<N> Assemble(const std::array<Insn, N>& src) {
  Assembled<N> out;
  if (N == 0 || BPF_CLASS(src[N - 1].code) != BPF_RET) {
    out.err = "the program does not end in a return";
    return out;
  }
  for (size_t i = 0; i < N; ++i) {
    const Insn& in = src[i];
    const bool conditional = BPF_CLASS(in.code) == BPF_JMP && BPF_OP(in.code) != BPF_JA;
    if (conditional != (in.jt >= 0 && in.jf >= 0) || (!conditional && (in.jt >= 0 || in.jf >= 0))) {
      out.err = "a jump without both targets, or targets on another instruction";
      return out;
    }
    uint8_t jt = 0, jf = 0;
    if (conditional) {
      for (int target : {in.jt, in.jf}) {
        if (target <= static_cast<int>(i) || target >= static_cast<int>(N) ||
            target - static_cast<int>(i) - 1 > 255) {
          out.err = "a jump target that is not ahead within the program";
          return out;
        }
      }
      jt = static_cast<uint8_t>(in.jt - static_cast<int>(i) - 1);
      jf = static_cast<uint8_t>(in.jf - static_cast<int>(i) - 1);
    }
    out.prog[i] = sock_filter{in.code, jt, jf, in.k};
  }
  return out;
}

inline constexpr Assembled<kFilterLen> kRawDHCPReplyFilter = Assemble(kDHCPReplyFilter);
static_assert(kRawDHCPReplyFilter.err.empty(), "the DHCP reply filter does not assemble");

// The start-up check: "netsnoop: DHCP reply filter does not assemble: <why>". The static
// assertion above makes a failure a build error; the check stays so that a change to the
// assembler that drops the assertion is still caught before the first snooper.
base::Status CheckFilter();

}  // namespace tarno::agent::netsnoop
