#!/usr/bin/env python3
"""The co_await check flags every form that GCC 12 destroys twice and leaves the safe forms alone."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import check_co_await  # noqa: E402

# (name, snippet, lines flagged); the snippets are function bodies of a coroutine.
CASES = [
    ("capturing lambda", "auto d = co_await pool->run([store] { return store->load(); });", [1]),
    ("lambda without captures", "co_await pool->run([] { return 1; });", [1]),
    ("lambda on a later line", "auto d = co_await pool->run(\n    [this, id]() mutable {\n      return f(id);\n    });", [2]),
    ("lambda nested in a call", "co_await run(wrap(std::function<int()>([x] { return x; })));", [1]),
    ("aggregate in braces", "co_await push(Report{id, status}, client);", [1]),
    ("bare braced argument", "co_await push({id, status}, client);", [1]),
    ("designated initialisers", "co_await push(Report{.id = id}, client);", [1]),
    ("aggregate in parens", "co_await push(Report(id, status), client);", [1]),
    ("inside a condition", "if (auto r = co_await run([&] { return 1; }); !r) {\n}", [1]),
    ("co_return of an await", "co_return co_await push(Report{id});", [1]),
    ("two findings", "co_await a([x] {});\nco_await b(Rec{x});", [1, 2]),
    ("named lambda", "auto read = [store] { return store->load(); };\nauto d = co_await pool->run(std::move(read));", []),
    ("named task", "auto task = push(Report{id, status});\nco_await std::move(task);", []),
    ("plain names and calls", "co_await set_status(context, target.device_id, id, kStatusPaused, std::nullopt);", []),
    ("string literal argument", 'co_await log_line("text { [x] }", std::string("a"));', []),
    ("subscript", "co_await send(items[0], table[key]);", []),
    ("member call with a capital", "co_await client->Send(id);", []),
    ("lambda after the await", "co_await tick();\nauto f = [x] { return x; };", []),
    ("await inside a named lambda body", "auto t = [](R r) -> awaitable<void> { co_await r.wait(); };", []),
    ("braces in a comment", "co_await tick();  // not Report{id}\n/* co_await f([x]{}); */", []),
    ("digit separator", "co_await sleep_for(1'000ms, Rec{1});", [1]),
    ("raw string", 'co_await send(R"({"a": [1]})");', []),
    ("opt-out mark", "co_await run([] { return 1; });  // co_await-check: allow", []),
    ("structured binding", "auto [ec, n] = co_await stream.async_read_some(asio::buffer(b), kAwait);", []),
    ("await as a branch of ?:", "Status s = n < 9 ? write() : co_await pool->run(std::move(w));", [1]),
    ("condition of ?: awaited", "auto v = co_await ready() ? 1 : 2;", [1]),
    ("?: on the line before", "int k = a ? 1 : 2;\nco_await tick();", []),
    ("?: in the block of an awaited condition", "if (co_await ready()) {\n  int k = a ? 1 : 2;\n}", []),
    ("executor query", "if ((co_await asio::this_coro::cancellation_state).cancelled() != none) {\n}", []),
]


class CheckCoAwaitTest(unittest.TestCase):
    def test_cases(self):
        for name, snippet, lines in CASES:
            with self.subTest(name):
                found = [f.line for f in check_co_await.check_source("case.cpp", snippet)]
                self.assertEqual(found, lines, snippet)

    def test_exit_status_and_report(self):
        import tempfile

        with tempfile.TemporaryDirectory() as folder:
            bad = os.path.join(folder, "bad.cpp")
            with open(bad, "w") as handle:
                handle.write("x;\nco_await pool->run([store] { return 1; });\n")
            good = os.path.join(folder, "good.h")
            with open(good, "w") as handle:
                handle.write("co_await pool->run(std::move(read));\n")
            self.assertEqual(check_co_await.main([good]), 0)
            self.assertEqual(check_co_await.main([folder]), 1)


if __name__ == "__main__":
    unittest.main()
