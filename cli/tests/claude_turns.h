#pragma once
// Claude transcript lines written by tests, in the shape the agent writes.

#include <string>

namespace quorl::testing {

// One human turn of session `sid` with its reply, named by `i` and `t`
// (unique together within the session; an `i` below 50 keeps the time stamp
// valid); the reply of an odd turn reads a file, so the session has tool
// events too.
inline std::string turn_of(const std::string& sid, int i, int t) {
  const std::string n = std::to_string(i) + "-" + std::to_string(t);
  const std::string head = R"({"isSidechain":false,"userType":"external","cwd":"/home/dev/gen","sessionId":")" + sid +
                           R"(","version":"2.1.0",)";
  const std::string stamp = "2026-01-0" + std::to_string(1 + t % 9) + "T10:" + std::to_string(10 + i) + ":00.000Z";
  std::string out = head + R"("parentUuid":null,"type":"user","uuid":"u)" + n + R"(","timestamp":")" + stamp +
                    R"(","message":{"role":"user","content":"question )" + n + R"( about the generator"}})" + "\n";
  std::string content = R"([{"type":"text","text":"answer )" + n + R"("})";
  if (t % 2 == 1)
    content += R"(,{"type":"tool_use","id":"toolu_)" + n + R"(","name":"Read","input":{"file_path":"/home/dev/gen/f)" +
               n + R"(.txt"}})";
  content += "]";
  out += head + R"("parentUuid":"u)" + n + R"(","type":"assistant","uuid":"a)" + n + R"(","timestamp":")" + stamp +
         R"(","message":{"model":"demo-model","id":"m)" + n + R"(","type":"message","role":"assistant","content":)" +
         content + R"(,"stop_reason":"end_turn"}})" + "\n";
  if (t % 2 == 1)
    out += head + R"("parentUuid":"a)" + n + R"(","type":"user","uuid":"r)" + n + R"(","timestamp":")" + stamp +
           R"(","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + n +
           R"(","type":"tool_result","content":"contents )" + n + R"("}]}})" + "\n";
  return out;
}

}  // namespace quorl::testing
