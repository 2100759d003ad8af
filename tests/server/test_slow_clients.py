"""Slow clients cannot take the directory offline: 1,300 connections from one
address and 1,000 from 200 others, each trickling a byte every 3 s, while
look-ups from yet another address must all be answered; the request deadline
is what closes the trickling connections. (Its latency goal is measured by
bench/server/run-slow-clients-bench.)"""
import os
import shutil
import tempfile
import unittest

import serverprocs
import slowflood

REQUEST_DEADLINE = 10.0  # the server's, from a request's first byte


class SlowClients(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brivox-slow-")
        db = os.path.join(self.tmp, "d.db")
        r = serverprocs.admin(db, "add-subscriber", "1001", "secret", "Martin", "Alice", "ACME")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server = serverprocs.Instance(self.tmp, db)

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_look_ups_answered_through_a_slow_flood(self):
        # Longer than the request deadline, so that the flood's first
        # connections are cut and come back while look-ups run.
        floods, results = slowflood.scenario(self.server.port, seconds=14)
        answered = [seconds for ok, seconds in results if ok]
        print("look-ups: %d of %d answered, p99 %.1f ms; slow connections closed by the "
              "server: %d" % (len(answered), len(results),
                              1000 * slowflood.percentile(answered, 0.99),
                              sum(f.closed_by_server for f in floods)))
        self.assertGreater(len(results), 50)
        self.assertEqual(len(answered), len(results))
        # The request deadline cut the trickling connections, not the idle
        # time-out (longer than the run) nor the caps: most of the 1,000 the
        # caps admit close the deadline after their first byte.
        cut = [a for f in floods for a in f.closed_after_first_byte
               if REQUEST_DEADLINE - 0.5 <= a <= REQUEST_DEADLINE + 3]
        print("slow connections cut by the request deadline: %d" % len(cut))
        self.assertGreater(len(cut), 500)


if __name__ == "__main__":
    unittest.main()
