"""Writes the benchmark's inputs: a 5 MiB text file, a .docx whose main part is 25 MiB, and a
100-page PDF (hand-written, one text line per page); with --small, a hundredth of each."""

import sys
import zipfile

out = sys.argv[1]
scale = 100 if sys.argv[2:] == ["--small"] else 1

line = "The quick brown fox jumps over the lazy dog, again and again. 0123456789\n"
size = 5 * 1024 * 1024 // scale
text = (line * (size // len(line) + 1))[:size]
with open(f"{out}/five-mib.txt", "w") as f:
    f.write(text)

para = "<w:p><w:r><w:t>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</w:t></w:r><w:r><w:tab/></w:r></w:p>"
head = '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="w"><w:body>'
tail = "</w:body></w:document>"
size = 25 * 1024 * 1024 // scale
body = para * ((size - len(head) - len(tail)) // len(para))
xml = head + body + " " * (size - len(head) - len(body) - len(tail)) + tail
with zipfile.ZipFile(f"{out}/large.docx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("word/document.xml", xml)

objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for page in range(max(1, 100 // scale)):
    lines = "".join(f"({'Page %d line %d of the benchmark document.' % (page + 1, n)}) Tj 0 -14 Td " for n in range(40))
    stream = f"BT /F1 11 Tf 72 760 Td {lines}ET"
    objects.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
    content = len(objects)
    objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {content} 0 R >>")
    kids.append(f"{len(objects)} 0 R")
objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>"
pdf = b"%PDF-1.4\n"
offsets = []
for i, body in enumerate(objects, start=1):
    offsets.append(len(pdf))
    pdf += f"{i} 0 obj\n{body}\nendobj\n".encode()
xref = len(pdf)
pdf += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
for o in offsets:
    pdf += f"{o:010d} 00000 n \n".encode()
pdf += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
with open(f"{out}/hundred-pages.pdf", "wb") as f:
    f.write(pdf)
