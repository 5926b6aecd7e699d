#!/usr/bin/env python3
"""The strand check flags every task started on an executor that is no strand, and only those."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import check_strands  # noqa: E402

# (name, snippet, lines flagged)
CASES = [
    ("the runtime's plain executor", "asio::co_spawn(context.runtime.executor, push(id), Report{});", [1]),
    ("fully qualified", "boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);", [1]),
    ("the task's own executor", "co_spawn(co_await asio::this_coro::executor, watch(state), asio::detached);", [1]),
    ("an executor from a call", "asio::co_spawn(peer.runtime->executor(), probe(id), asio::detached);", [1]),
    ("on a later line", "x();\nasio::co_spawn(\n    manager->runtime.executor,\n    push(id), done);", [2]),
    ("two findings", "co_spawn(ex, a(), d);\nco_spawn(ex, b(), d);", [1, 2]),
    ("a made strand", "asio::co_spawn(strand, accept(instance), done);", []),
    ("a named strand", "asio::co_spawn(connection_strand, handle(std::move(socket)), done);", []),
    ("a member strand", "boost::asio::co_spawn(entry.strand, std::move(task), std::move(done));", []),
    ("a strand from the helper", "co_spawn(task_strand(executor()), std::move(task), use_future);", []),
    ("a template argument list", "co_spawn(make_strand<Executor>(ex), f(), d);", []),
    ("spawn_task is no co_spawn", "spawn_task(context.runtime.executor, push(id), Report{});", []),
    ("comments and strings", '// asio::co_spawn(ex, f(), d);\nlog("co_spawn(ex, f)");\n/* co_spawn(io, g(), d); */', []),
]


class CheckStrandsTest(unittest.TestCase):
    def test_cases(self):
        for name, snippet, lines in CASES:
            with self.subTest(name):
                found = [line for _, line, _ in check_strands.check_source("case.cpp", snippet)]
                self.assertEqual(found, lines, snippet)

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "bad.cpp"), "w") as handle:
                handle.write("x;\nasio::co_spawn(executor, f(), d);\n")
            good = os.path.join(folder, "good.h")
            with open(good, "w") as handle:
                handle.write("spawn_task(executor, f(), d);\n")
            self.assertEqual(check_strands.main([good]), 0)
            self.assertEqual(check_strands.main([folder]), 1)


if __name__ == "__main__":
    unittest.main()
