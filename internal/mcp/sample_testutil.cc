/*
 * Registers four tools on a server, each a handler that gets a decoded input record and returns an
 * output record or an error. The count and wait handlers share one set of hooks, through which a
 * caller can follow their progress. The echo and fail handlers depend on their input alone.
 */
#include "internal/mcp/sample_testutil.h"

#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "internal/mcp/tool.h"

namespace tarno::mcp::testutil {

void AddSampleTools(Server& server, SampleHooks hooks) {
  // The count and wait handlers copy this pointer, so the hooks live on after this function
  // returns.
  auto h = std::make_shared<const SampleHooks>(std::move(hooks));

  AddTool<EchoIn, EchoOut>(
      server, "echo", kEchoDescription, [](const Call&, const EchoIn& in) -> base::Result<EchoOut> {
        EchoOut out;
        // An absent `repeat` decodes as 0 and, like a negative one, means once.
        const int64_t times = in.repeat > 0 ? in.repeat : 1;
        for (int64_t i = 0; i < times; ++i) {
          out.text += in.text;
          // Records the running length in bytes: "ab" repeated 3 times gives 2, 4, 6.
          out.history.push_back(EchoDetail{static_cast<int64_t>(out.text.size()), false});
        }
        if (in.loud.value_or(false)) {
          // The cast matters: std::toupper is undefined for a negative char, which non-ASCII bytes
          // can be.
          for (char& c : out.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // Added before `detail` is filled, so its length includes this byte while `history` does
        // not.
        if (in.invalid_utf8) out.text += "\xff";
        out.tags = in.tags;
        out.loud = in.loud;
        out.detail = EchoDetail{static_cast<int64_t>(out.text.size()), in.loud.value_or(false)};
        if (times > 1) out.note = fmt::format("repeated {} times", times);
        return out;
      });

  AddTool<CountIn, CountOut>(server, "count", kCountDescription,
                             [h](const Call& call, const CountIn& in) -> base::Result<CountOut> {
                               // Checked before the loop, so a refused call reports no progress. 0
                               // is accepted and returns at once with nothing reported.
                               if (in.steps < 0 || in.steps > 100) {
                                 return base::Failf("steps must be 0 to 100, not {}", in.steps);
                               }
                               for (int64_t i = 1; i <= in.steps; ++i) {
                                 call.ReportProgress(fmt::format("step {} of {}", i, in.steps));
                                 if (h->after_step) h->after_step(i);
                               }
                               return CountOut{in.steps, call.WantsProgress()};
                             });

  AddTool<FailIn, FailOut>(server, "fail", kFailDescription,
                           [](const Call&, const FailIn& in) -> base::Result<FailOut> {
                             return base::Fail("failing as asked: " + in.reason);
                           });

  AddTool<WaitIn, WaitOut>(server, "wait", kWaitDescription,
                           [h](const Call& call, const WaitIn&) -> base::Result<WaitOut> {
                             if (h->wait_started) h->wait_started();
                             call.Ctx().Wait();
                             // Read only after Wait() returns, since the dereference needs the
                             // context to have an error.
                             const base::Error err = *call.Ctx().Err();
                             if (h->wait_ended) h->wait_ended(err);
                             return base::Fail(err);
                           });
}

}  // namespace tarno::mcp::testutil
