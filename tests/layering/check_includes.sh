#!/usr/bin/env bash
# The house depends downward: a module may include its own headers and those
# of modules on a lower floor, never one on its own floor or above. Start-up
# (src/main) sits on top and nothing includes it. A module missing from the
# table fails the check, so a new folder has to be given its floor.
#
# usage: check_includes.sh SOURCE_DIR
set -u
src="${1:?usage: check_includes.sh SOURCE_DIR}/src"

declare -A floor=(
  [utils]=0
  [config]=1 [json_parser]=1 [compression]=1 [security]=1
  [pool]=2 [chat_formats]=2 [dialog_tracker]=2
  [memory]=3 [web]=3 [input_loader]=3
  [api_handler]=4
  [auto_scheduler]=5
  [main]=6
)

status=0
for dir in "$src"/*/; do
  module=$(basename "$dir")
  if [ -z "${floor[$module]+set}" ]; then
    echo "src/$module has no floor in $(basename "$0")"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    used=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^/"]+)\/.*/\1/' <<<"$text")
    [ "$used" = "$module" ] && continue
    if [ -z "${floor[$used]+set}" ]; then
      continue  # not a module of ours (a header beside the file, a library)
    fi
    if [ "${floor[$used]}" -ge "${floor[$module]}" ]; then
      echo "${file#"$src"/}:$line: $module (floor ${floor[$module]}) includes $used (floor ${floor[$used]})"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$dir" --include='*.h' --include='*.cc')
done
exit $status
