#!/usr/bin/env bash
# Fails when a relative link of the project's Markdown pages points nowhere:
# a file or folder that does not exist, or a "#anchor" that no heading (or
# HTML id/name) of the target page makes. It also fails on a heading with no
# text under it before the next heading of the same or a higher level, and on
# a contents list (list items that are each a link to a heading of the page)
# that leaves out a heading of the level its links point to. Links with a scheme (https:, mailto:)
# are not followed. Anchors are made as GitHub makes them: the heading's text
# without its markup, lower case, ASCII punctuation but "-" and "_" dropped
# (and the symbols °, ±, ×, ÷ and those from U+2000 on), each space made "-",
# "-1", "-2", ... added to a repeated one. Setext headings (text underlined
# with === or ---) are not read.
#
# Usage: scripts/check_links.sh [FILE.md ...]; without files, the pages below.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ $# -gt 0 ]; then
  pages=("$@")
else
  shopt -s nullglob
  pages=(README.md docs/*.md image_meta/README.md kolm/README.md tools/sample_flight/README.md tools/map_preview/README.md)
  shopt -u nullglob
fi

# Prints "A<TAB>file<TAB>anchor" for each anchor of the pages and, unless
# anchors_only is set, "L<TAB>file<TAB>line<TAB>target" for each link and
# "E<TAB>file<TAB>line<TAB>fault" for each empty section or incomplete
# contents list.
scan() {
  awk -v anchors_only="$1" '
    function slug(t,    out, i, n, c, d, punct) {
      punct = "!\"#$%&\047()*+,./:;<=>?@[\\]^`{|}~"
      gsub(/<[^>]*>/, "", t)            # HTML tags
      gsub(/\]\([^)]*\)/, "", t)        # link targets: the text stays
      t = tolower(t)
      out = ""
      n = length(t)
      for (i = 1; i <= n; i++) {
        c = substr(t, i, 1)
        d = substr(t, i + 1, 1)
        if (c == "\302" || c == "\342") {          # U+0080-00BF, U+2000-2FFF
          while (substr(t, i + 1, 1) >= "\200" && substr(t, i + 1, 1) < "\300") i++
          continue
        }
        if (c == "\303" && (d == "\227" || d == "\267")) { i++; continue }
        if (index(punct, c) > 0 || c == "\t") continue
        out = out c
      }
      gsub(/ /, "-", out)
      return out
    }
    function anchor(s) {
      if (s in seen) { seen[s]++; s = s "-" seen[s] } else seen[s] = 0
      printf "A\t%s\t%s\n", FILENAME, s
      return s
    }
    function fault(at, text) {
      if (!anchors_only) printf "E\t%s\t%d\t%s\n", page, at, text
    }
    # Sections: the open headings, each with whether text lies under it.
    function close_sections(level) {
      while (open > 0 && open_level[open] >= level) {
        if (!open_text[open])
          fault(open_line[open], "heading \"" open_title[open] "\" has no text under it")
        open--
      }
    }
    function under_sections(    i) { for (i = 1; i <= open; i++) open_text[i] = 1 }
    function end_list() {
      if (list_size >= 2) { lists++; list_line[lists] = list_start; list_anchors[lists] = list_items }
      list_size = 0; list_items = " "
    }
    # Every heading of the level of a contents list is linked from it.
    function end_page(    i, k, level, first) {
      end_list()
      close_sections(1)
      for (i = 1; i <= lists; i++) {
        split(list_anchors[i], first, " ")
        if (!((first[1]) in heading_level)) continue
        level = heading_level[first[1]]
        for (k = 1; k <= headings; k++)
          if (heading_lv[k] == level && index(list_anchors[i], " " heading_slug[k] " ") == 0)
            fault(list_line[i], "the contents list leaves out \"" heading_title[k] "\" (line " heading_at[k] ")")
      }
      split("", heading_level); headings = 0; lists = 0; open = 0
    }
    FNR == 1 {
      if (page != "") end_page()
      page = FILENAME
      split("", seen); fence = ""; list_size = 0; list_items = " "
    }
    END { if (page != "") end_page() }
    {
      line = $0
      if (fence != "") {
        if (line ~ ("^ ? ? ?" fence)) fence = ""
        next
      }
      if (line ~ /^ ? ? ?```/ || line ~ /^ ? ? ?~~~/) {
        if (line ~ /^ ? ? ?```/) fence = "```"; else fence = "~~~"
        end_list(); under_sections()
        next
      }
      if (line ~ /^ ? ? ?#+( |$)/) {
        t = line
        sub(/^ *#+ */, "", t)
        sub(/[ \t]+#+[ \t]*$/, "", t)
        sub(/[ \t]+$/, "", t)
        level = line
        sub(/^ */, "", level); sub(/[^#].*$/, "", level)
        level = length(level)
        close_sections(level)
        under_sections()
        open++; open_level[open] = level; open_line[open] = FNR; open_title[open] = t; open_text[open] = 0
        s = anchor(slug(t))
        headings++; heading_lv[headings] = level; heading_slug[headings] = s; heading_title[headings] = t
        heading_at[headings] = FNR; heading_level[s] = level
        end_list()
      } else if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*<!--.*-->[ \t]*$/) {
        end_list()
      } else {
        under_sections()
        if (match(line, /^[-*] \[[^]]*\]\(#[^) ]*\)[ \t]*$/)) {
          a = line
          sub(/^[-*] \[[^]]*\]\(#/, "", a); sub(/\).*$/, "", a)
          if (list_size == 0) list_start = FNR
          list_size++; list_items = list_items a " "
        } else {
          end_list()
        }
      }
      rest = line
      while (match(rest, /(id|name)="[^"]*"/)) {
        s = substr(rest, RSTART, RLENGTH)
        sub(/^[a-z]+="/, "", s); sub(/"$/, "", s)
        printf "A\t%s\t%s\n", FILENAME, s
        rest = substr(rest, RSTART + RLENGTH)
      }
      if (anchors_only) next
      gsub(/``[^`]*``/, "", line)               # code spans hold no links
      gsub(/`[^`]*`/, "", line)
      rest = line
      while (match(rest, /\]\([^) ]*/)) {
        printf "L\t%s\t%d\t%s\n", FILENAME, FNR, substr(rest, RSTART + 2, RLENGTH - 2)
        rest = substr(rest, RSTART + RLENGTH)
      }
      rest = line
      while (match(rest, /(src|href)="[^"]*"/)) {
        s = substr(rest, RSTART, RLENGTH)
        sub(/^[a-z]+="/, "", s); sub(/"$/, "", s)
        printf "L\t%s\t%d\t%s\n", FILENAME, FNR, s
        rest = substr(rest, RSTART + RLENGTH)
      }
      if (match(line, /^ ? ? ?\[[^]]+\]: *[^ ]+/)) {
        s = substr(line, RSTART, RLENGTH)
        sub(/^ *\[[^]]+\]: */, "", s)
        printf "L\t%s\t%d\t%s\n", FILENAME, FNR, s
      }
    }' "${@:2}"
}

declare -A anchors=() scanned=()
add_anchors() {
  local kind file a
  while IFS=$'\t' read -r kind file a; do
    anchors["$(realpath -m "$file")#$a"]=1
  done
}

links=$(scan 0 "${pages[@]}")
add_anchors < <(printf '%s\n' "$links" | grep '^A' || true)
for p in "${pages[@]}"; do scanned["$(realpath -m "$p")"]=1; done

broken=0
checked=0
faults=0
while IFS=$'\t' read -r kind file line target; do
  if [ "$kind" = E ]; then
    echo "$file:$line: $target" >&2
    faults=$((faults + 1))
    continue
  fi
  [ "$kind" = L ] || continue
  case "$target" in
    '' | //* ) continue ;;
  esac
  if [[ "$target" =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]]; then continue; fi
  checked=$((checked + 1))
  path=${target%%#*}
  frag=""
  if [[ "$target" == *"#"* ]]; then frag=${target#*#}; fi
  path=${path//%20/ }
  if [ -z "$path" ]; then
    dest=$(realpath -m "$file")
  elif [[ "$path" == /* ]]; then
    dest=$(realpath -m "$root$path")
  else
    dest=$(realpath -m "$(dirname "$file")/$path")
  fi
  if [ ! -e "$dest" ]; then
    echo "$file:$line: broken link: $target (no such file: ${dest#"$root"/})" >&2
    broken=$((broken + 1))
    continue
  fi
  [ -n "$frag" ] || continue
  if [ -z "${scanned[$dest]:-}" ]; then
    scanned["$dest"]=1
    if [[ "$dest" == *.md ]]; then
      add_anchors < <(scan 1 "$dest")
    fi
  fi
  if [ -z "${anchors["$dest#$frag"]:-}" ]; then
    echo "$file:$line: broken link: $target (no heading makes #$frag in ${dest#"$root"/})" >&2
    broken=$((broken + 1))
  fi
done < <(printf '%s\n' "$links")

[ "$broken" -eq 0 ] || echo "check_links: $broken of $checked relative links are broken" >&2
[ "$faults" -eq 0 ] || echo "check_links: $faults empty sections or incomplete contents lists" >&2
[ "$broken" -eq 0 ] && [ "$faults" -eq 0 ] || exit 1
echo "check_links: all $checked relative links of ${#pages[@]} pages resolve; no section is empty, no contents list incomplete"
