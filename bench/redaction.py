"""redact_credentials on a megabyte of text built to make a backtracking scan slow, against a megabyte of plain
`key=value&` text, in the same run: a ratio near 1 says the redaction costs the same per character whatever the
text holds (linear time); a scan that went back over the text would show ratios in the thousands.

Families: the Oracle shape repeated in one word ("=jdbc:oracle:a:/..."), Oracle users without their "/", Oracle
secrets full of "@", URL user informations, URLs with a port and more before a blank, braced values (also with a
"{" inside and no end), quoted values (also with escaped quotes), empty parameter values, and one long run of
blanks before an "=". Printed: the ratios family / plain (above 1: slower). bench/benchlib.py measures and reports.
Run from bench/: ../.venv/bin/python redaction.py
"""
import benchlib

SIZE = 1_000_000


def fill(unit, prefix="", suffix=""):
    return prefix + unit * ((SIZE - len(prefix) - len(suffix)) // len(unit)) + suffix


FAMILIES = {
    "oracle in one word": fill("jdbc:oracle:a:/", prefix="="),
    "oracle without /": fill("jdbc:oracle:a:", prefix="@"),
    "oracle with @s": fill("@a", prefix="jdbc:oracle:a:/"),
    "user informations": fill("a://b:c@"),
    "ports": fill("x://h:1;", suffix="@"),
    "braced values": fill("pwd={a;"),
    "braces in braced values": fill("pwd={a{"),
    "quoted values": fill("pwd='a;"),
    "escaped quotes": fill("pwd=\\'a;"),
    "empty values": fill("password="),
    "blanks before =": fill(" ", prefix="password", suffix="="),
}
PLAIN = fill("key=value&")


def case(side, family):
    from orvanta.common.utils.tracewriter import redact_credentials

    text = FAMILIES[family] if side == "family" else PLAIN

    def call():
        return redact_credentials(text)
    return call


def main():
    benchlib.header(f"redact_credentials on {SIZE // 1_000_000} MB: hostile family against plain key=value& text",
                    case_width=24, ratio="family/plain")
    for family in FAMILIES:
        benchlib.measure(family, case, ["family", "plain"], {"family": family}, check=None)


if __name__ == "__main__":
    benchlib.run(main)
