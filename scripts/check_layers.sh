#!/usr/bin/env bash
# The include graph between the product's top-level folders, checked against the
# order of layers in scripts/layers.txt (bottom layer first, one layer a line).
# Prints every edge "from -> to  (includes)", then fails when
#   - a folder includes from a folder in a layer above its own,
#   - folders include each other in a circle (unless they were declared as one
#     layer, several folders on one line; such a circle is printed as open),
#   - a product folder is missing from the list,
#   - an include climbs with "../" (the folder it reaches cannot be told).
# tests/, fuzz/, bench/ and tools/ are left out, as are folders without code.
#   scripts/check_layers.sh [source root]   (default: the checkout holding this script)
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
order=scripts/layers.txt
[ -f "$order" ] || { echo "[layers] $order is missing" >&2; exit 2; }

# Product folders: every top-level folder holding C or C++ sources, the
# developer ones and the build trees left out.
folders=()
for d in */; do
  d="${d%/}"
  case "$d" in tests | fuzz | bench | tools | build* | scripts | cmake) continue ;; esac
  if [ -n "$(find "$d" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.inc' \) -print -quit)" ]; then
    folders+=("$d")
  fi
done

# Every include of a product folder's header from another product folder, as
# "file:line from to".
edges=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' --include='*.inc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*/' "${folders[@]}" 2>/dev/null |
  awk -v list="${folders[*]}" '
    BEGIN { n = split(list, f, " "); for (i = 1; i <= n; i++) is[f[i]] = 1 }
    {
      split($0, p, ":"); file = p[1]; line = p[2]
      split(file, q, "/"); from = q[1]
      s = $0; sub(/^[^"<]*["<]/, "", s); sub(/[">].*$/, "", s)
      split(s, r, "/"); to = r[1]
      if (to == "..") { print file ":" line " " from " .."; next }
      if ((to in is) && to != from) print file ":" line " " from " " to
    }')

awk -v list="${folders[*]}" -v edges="$edges" '
  BEGIN {
    nf = split(list, f, " ")
    for (i = 1; i <= nf; i++) known[f[i]] = 1
  }
  # layers.txt: one layer a line, bottom first; "#" starts a comment.
  {
    sub(/#.*/, "")
    n = split($0, w, " ")
    if (n == 0) next
    level++
    for (i = 1; i <= n; i++) {
      if (w[i] in layer) { printf "[layers] %s is listed twice in the order\n", w[i] > "/dev/stderr"; bad = 1 }
      layer[w[i]] = level; name[level] = name[level] (name[level] == "" ? "" : " ") w[i]
    }
  }
  END {
    for (i = 1; i <= nf; i++)
      if (!(f[i] in layer)) { printf "[layers] %s/ is not in the order of layers (scripts/layers.txt)\n", f[i] > "/dev/stderr"; bad = 1 }
    ne = split(edges, e, "\n")
    for (i = 1; i <= ne; i++) {
      if (e[i] == "") continue
      split(e[i], x, " "); at = x[1]; a = x[2]; b = x[3]
      if (b == "..") { printf "%s   <- climbs out of %s/ with \"../\"\n", at, a > "/dev/stderr"; bad = 1; continue }
      count[a, b]++
      if (!((a, b) in first)) first[a, b] = at
      if ((a in layer) && (b in layer) && layer[b] > layer[a]) {
        printf "%s   <- %s/ must not include from %s/, a layer above it\n", at, a, b > "/dev/stderr"; bad = 1
      }
      reach[a, b] = 1
    }
    print "[layers] include graph (from -> to: includes):"
    for (l = 1; l <= level; l++) {
      split(name[l], m, " ")
      for (j in m) for (k = 1; k <= nf; k++) if (count[m[j], f[k]])
        printf "  %s -> %s: %d\n", m[j], f[k], count[m[j], f[k]]
    }
    # Circles: two folders that reach each other through any path.
    for (k = 1; k <= nf; k++) for (i = 1; i <= nf; i++) if (reach[f[i], f[k]])
      for (j = 1; j <= nf; j++) if (reach[f[k], f[j]]) reach[f[i], f[j]] = 1
    for (i = 1; i <= nf; i++) for (j = i + 1; j <= nf; j++) {
      a = f[i]; b = f[j]
      if (!reach[a, b] || !reach[b, a]) continue
      if ((a in layer) && (b in layer) && layer[a] == layer[b]) {
        printf "[layers] open circle inside the layer \"%s\": %s <-> %s\n", name[layer[a]], a, b
      } else {
        printf "[layers] circle: %s and %s reach each other\n", a, b > "/dev/stderr"; bad = 1
      }
    }
    if (bad) { print "[layers] the includes break the order of layers (see above)" > "/dev/stderr"; exit 1 }
    print "[layers] ok"
  }' "$order"
