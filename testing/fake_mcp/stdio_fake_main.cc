// fake_mcp_stdio: a tiny MCP server on standard streams, one JSON message
// per line, for what real servers never do. Flags:
//   --banner            print a line that is not JSON before anything else
//   --reverse           hold the answers to tools/call two at a time and
//                       send them in reverse order
//   --exit-on-call      on tools/call, write to stderr and exit without
//                       answering
//   --stderr-bytes=N    write N bytes to stderr at start
//   --ignore-eof        keep running after standard input ends
//   --server-request    send a request of its own before each tools/call
//                       answer
//   --list-changed-first  send tools/list_changed before the initialize
//                       answer
// Tools: echo (repeats "message"), env (the value of the variable named by
// "name"), sleep ("ms" milliseconds, then "slept"), helper (starts a
// sleeping child in the same process group and answers its pid), big
// ("bytes" characters of text).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

bool banner = false, reverse_calls = false, exit_on_call = false, ignore_eof = false, server_request = false,
     list_changed_first = false;
size_t stderr_bytes = 0;

void Send(const json& j) {
  std::string line = j.dump() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

json Text(const std::string& s) { return {{"content", json::array({{{"type", "text"}, {"text", s}}})}}; }

json Call(const json& params) {
  std::string name = params.value("name", "");
  json args = params.contains("arguments") ? params["arguments"] : json::object();
  if (name == "echo") return Text("Echo: " + args.value("message", ""));
  if (name == "env") {
    const char* v = std::getenv(args.value("name", "").c_str());
    return Text(v ? v : "(unset)");
  }
  if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    return Text("slept");
  }
  if (name == "helper") {
    pid_t pid = fork();
    if (pid == 0) {
      // Closes the pipes so only the group ties it to the server.
      close(0);
      close(1);
      close(2);
      for (;;) pause();
    }
    return Text(std::to_string(pid));
  }
  if (name == "big") return Text(std::string(args.value("bytes", 0), 'x'));
  return {{"__error", true}};
}

json Tools() {
  json tools = json::array();
  for (const char* n : {"echo", "env", "sleep", "helper", "big"}) {
    tools.push_back({{"name", n},
                     {"description", std::string("The ") + n + " tool."},
                     {"inputSchema", {{"type", "object"}}},
                     {"annotations", {{"readOnlyHint", true}}}});
  }
  return tools;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--banner") banner = true;
    if (a == "--reverse") reverse_calls = true;
    if (a == "--exit-on-call") exit_on_call = true;
    if (a == "--ignore-eof") ignore_eof = true;
    if (a == "--server-request") server_request = true;
    if (a == "--list-changed-first") list_changed_first = true;
    if (a.rfind("--stderr-bytes=", 0) == 0) stderr_bytes = std::stoul(a.substr(15));
  }
  if (stderr_bytes > 0) {
    std::string noise(stderr_bytes, 'e');
    for (size_t i = 0; i < noise.size(); i += 100) noise[i] = '\n';
    fwrite(noise.data(), 1, noise.size(), stderr);
    fflush(stderr);
  }
  if (banner) {
    fputs("fake_mcp_stdio 1.0 starting up\n", stdout);
    fflush(stdout);
  }
  std::vector<json> held;
  std::string line;
  while (std::getline(std::cin, line)) {
    json req = json::parse(line, nullptr, false);
    if (!req.is_object() || !req.contains("id")) continue;  // notifications
    json id = req["id"];
    std::string method = req.value("method", "");
    json params = req.contains("params") ? req["params"] : json::object();
    json answer = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "initialize") {
      if (list_changed_first) Send({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
      answer["result"] = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "fake-stdio"}, {"version", "1.0"}}}};
    } else if (method == "tools/list") {
      answer["result"] = {{"tools", Tools()}};
    } else if (method == "tools/call") {
      if (exit_on_call) {
        fputs("fatal: the tool crashed\n", stderr);
        fflush(stderr);
        _exit(3);
      }
      if (server_request) Send({{"jsonrpc", "2.0"}, {"id", 7777}, {"method", "sampling/createMessage"}});
      json r = Call(params);
      if (r.contains("__error")) {
        answer["error"] = {{"code", -32602}, {"message", "unknown tool"}};
      } else {
        answer["result"] = r;
      }
      if (reverse_calls) {
        held.push_back(answer);
        if (held.size() == 2) {
          Send(held[1]);
          Send(held[0]);
          held.clear();
        }
        continue;
      }
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    Send(answer);
  }
  if (ignore_eof) {
    for (;;) pause();
  }
  return 0;
}
