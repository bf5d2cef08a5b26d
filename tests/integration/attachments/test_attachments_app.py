"""The attachment commands in the real application, called the way the chat page calls them."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import ZuvoApp  # noqa: E402

# The reply as the page holds it, as JSON text, so that its key order is seen as well.
INVOKE_TEXT = """
const done = arguments[arguments.length - 1];
window.__ZUVO__.invoke(arguments[0], arguments[1]).then(
  (value) => done(JSON.stringify({ ok: true, value })),
  (error) => done(JSON.stringify({ ok: false, error: error instanceof Error ? String(error) : error })));
"""

PASTE = """
const [size, headers, fill] = arguments;
const done = arguments[arguments.length - 1];
const bytes = new Uint8Array(size);
bytes.fill(fill);
window.__ZUVO__.invoke('attachment_from_bytes', bytes.buffer, { headers }).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error: error instanceof Error ? String(error) : error }));
"""

# A 50 MiB paste while the page keeps calling a main-thread command: the longest wait for one.
LARGE_PASTE = """
const done = arguments[arguments.length - 1];
const z = window.__ZUVO__;
const bytes = new Uint8Array(50 * 1024 * 1024);
bytes.fill(97);
let finished = false;
let longest = 0;
let answered = 0;
(async () => {
  const paste = z.invoke('attachment_from_bytes', bytes.buffer, { headers: { 'x-file-name': 'big.txt' } }).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  paste.then(() => { finished = true; });
  while (!finished) {
    const started = performance.now();
    await z.invoke('take_launch_summon', {});
    longest = Math.max(longest, performance.now() - started);
    answered++;
  }
  done({ outcome: await paste, longest, answered });
})();
"""


class AttachmentCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="zuvo-attach-app-")
        cls.app = ZuvoApp()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.dir.cleanup()

    def test_a_dropped_pdf_is_read_by_the_worker_child(self):
        pdf = os.path.join(self.dir.name, "Quarterly Report.pdf")
        subprocess.run([os.environ["ZUVO_ATTACHMENTS_PROBE"], "write-pdf", pdf, "Revenue grew in the third quarter"],
                       check=True)
        answer = json.loads(self.app.page("chat").execute_async(INVOKE_TEXT, "attachment_from_path", {"path": pdf}))
        self.assertTrue(answer["ok"], answer)
        value = answer["value"]
        self.assertEqual(list(value), ["name", "type_label", "size_bytes", "text", "truncated"])
        self.assertEqual(value["name"], "Quarterly Report.pdf")
        self.assertEqual(value["type_label"], "pdf")
        self.assertEqual(value["size_bytes"], os.path.getsize(pdf))
        self.assertIn("Revenue grew in the third quarter", value["text"])
        self.assertFalse(value["truncated"])

        folder = self.app.invoke("attachment_from_path", {"path": self.dir.name}, label="chat")
        self.assertEqual(folder, {"ok": False, "error": {
            "kind": "folder", "message": "Folders cannot be attached. Drop the files themselves."}})
        missing = self.app.invoke("attachment_from_path", {}, label="chat")
        self.assertFalse(missing["ok"])
        self.assertEqual(missing["error"], "invalid args `path` for command `attachment_from_path`: "
                                           "command attachment_from_path missing required key path")

    def test_a_paste_arrives_as_raw_bytes_with_its_name_header(self):
        page = self.app.page("chat")
        answer = page.execute_async(PASTE, 5, {"x-file-name": "Q3%20plan.md"}, 104)
        self.assertEqual(answer, {"ok": True, "value": {
            "name": "Q3 plan.md", "type_label": "md", "size_bytes": 5, "text": "hhhhh", "truncated": False}})
        unnamed = page.execute_async(PASTE, 3, {}, 0)
        self.assertEqual(unnamed, {"ok": False, "error": {
            "kind": "unsupported", "message": "This kind of file is not supported yet."}})
        json_body = self.app.invoke("attachment_from_bytes", {"name": "a.txt"}, label="chat")
        self.assertEqual(json_body, {"ok": False, "error": {
            "kind": "unreadable", "message": "The pasted file could not be read."}})

    def test_a_very_large_paste_is_refused_for_its_real_size_while_the_windows_answer(self):
        result = self.app.page("chat").execute_async(LARGE_PASTE, timeout=120)
        self.assertEqual(result["outcome"], {"ok": False, "error": {
            "kind": "too-large", "message": "This file is 50.0 MB; the limit is 5 MB per file."}})
        self.assertGreater(result["answered"], 0)
        self.assertLess(result["longest"], 1000, result)


if __name__ == "__main__":
    unittest.main()
