"""Rewrites the generated part of a README: the text between two markers."""


def replace_block(readme, begin, end, text):
    """Puts text between the begin and end markers of the file readme."""
    with open(readme, encoding="utf-8") as f:
        content = f.read()
    start, stop = content.index(begin) + len(begin), content.index(end)
    with open(readme, "w", encoding="utf-8") as f:
        f.write(content[:start] + "\n" + text + content[stop:])
