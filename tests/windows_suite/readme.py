"""The zip's README.txt, as the cases read it: the lines it gives to be
typed, and its blocks of them.
"""
import os
import re

# The text that the zip carries as README.txt.
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "doc", "README-windows.txt")


def account_path_line(readme):
    """The README's one line that puts the folder on the account's Path."""
    lines = [line for line in readme_commands(readme) if "OpenSubKey(\"Environment\"" in line]
    assert len(lines) == 1, readme_commands(readme)
    return lines[0]


def readme_commands(text):
    """The lines that a README gives to be typed: those set in by four
    spaces, as they stand."""
    return [line[4:] for line in text.splitlines()
            if line.startswith("    ") and not line.startswith("     ")]


def readme_block(text, first):
    """The README's block of lines to be typed, set in by four spaces, whose
    first line is `first`: it runs to the next line of prose, and a blank
    line inside it is kept (a batch file's routine stands apart)."""
    lines = text.splitlines()
    start = lines.index("    " + first)
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    while block and not block[-1]:
        block.pop()
    return block


def readme_loops(text):
    """The README's lines to be typed that hand minicase one name after
    another: a batch loop's, a PowerShell pipeline's."""
    return [line for line in readme_commands(text)
            if re.search(r'\bminicase ("%%[a-z]"|\$_\.FullName)', line)]
