"""Makes JSON documents inside the library's dialect and checks texts against them.

generate DIR COUNT SEED  writes DIR/N.json (python's own text) and DIR/N.flat (the values, flattened)
check DIR COUNT          exits 0 when every DIR/N.ours reads to the values of DIR/N.json (numbers within 5e-7)
"""
import json
import random
import sys

# No control characters but the five with short escapes: python would write the others as \u escapes.
CHARS = list("abcXYZ019 _-.,:;{}[]'`~!?") + ['"', "\\", "/", "\n", "\t", "\r", "\b", "\f",
                                             "\x7f", "\u00e9", "\u4e2d", "\u2028", "\U0001F600"]


def text(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 12)))


def number(rng):
    kind = rng.randint(0, 4)
    if kind == 0:
        return rng.randint(-1000, 1000)
    if kind == 1:
        return rng.randint(-(2 ** 63), 2 ** 63)
    if kind == 2:
        return rng.randint(-10 ** 6, 10 ** 6) / 64
    if kind == 3:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 30)
    return rng.choice([0.1, -0.0, 1e-7, 5e-324, 1.7976931348623157e308, 1e23, 1e25])


def value(rng, depth):
    kind = rng.randint(0, 6 if depth < 5 else 3)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return number(rng)
    if kind == 3:
        return text(rng)
    if kind in (4, 5):
        return [value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return obj(rng, depth + 1)


def obj(rng, depth):
    return {text(rng): value(rng, depth) for _ in range(rng.randint(0, 6))}


def hexed(s):
    return s.encode("utf-8").hex()


def flatten(v, out):
    if v is None:
        out.append("Z")
    elif isinstance(v, bool):
        out.append("T" if v else "F")
    elif isinstance(v, (int, float)):
        out.append("N%.17g" % float(v))
    elif isinstance(v, str):
        out.append("S" + hexed(v))
    elif isinstance(v, list):
        out.append("A%d" % len(v))
        for e in v:
            flatten(e, out)
    else:
        out.append("O%d" % len(v))
        for k, e in v.items():
            out.append("K" + hexed(k))
            flatten(e, out)


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) <= 5e-7 + 1e-15 * abs(a)
    if type(a) is not type(b):
        return False
    if isinstance(a, str):
        return a == b
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return list(a) == list(b) and all(same(a[k], b[k]) for k in a)


def generate(folder, count, seed):
    rng = random.Random(seed)
    for n in range(count):
        doc = obj(rng, 0)
        indent = rng.choice([None, 2, "\t"])
        with open("%s/%d.json" % (folder, n), "w", encoding="utf-8") as f:
            f.write(json.dumps(doc, ensure_ascii=False, indent=indent))
        out = []
        flatten(doc, out)
        with open("%s/%d.flat" % (folder, n), "w", encoding="utf-8") as f:
            f.write("\n".join(out))


def check(folder, count):
    failed = 0
    for n in range(count):
        with open("%s/%d.json" % (folder, n), encoding="utf-8") as f:
            a = json.load(f)
        try:
            with open("%s/%d.ours" % (folder, n), encoding="utf-8") as f:
                b = json.load(f)
        except ValueError as e:
            print("%d.ours does not read: %s" % (n, e))
            failed += 1
            continue
        if not same(a, b):
            print("%d.ours reads to other values than %d.json" % (n, n))
            failed += 1
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        check(sys.argv[2], int(sys.argv[3]))
