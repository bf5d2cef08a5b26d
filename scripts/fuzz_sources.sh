#!/usr/bin/env bash
# Fails unless the fuzz targets built are the target sources, no fewer and no more: a target left out
# of the build would never run, and a fuzzing run would still report no crash. A target source is one
# whose object defines LLVMFuzzerTestOneInput, however the source spells it; the build compiles every
# source of the folder, listed or not, and names their objects in the objects file.
# Run as: scripts/fuzz_sources.sh <fuzz_targets.txt> <fuzz_sources.txt> <source folder>
#   fuzz_targets.txt: "<name> <dictionary or ->" per target built; fuzz_sources.txt: "<name> <object>"
#   per source of the folder.
set -euo pipefail
targets="$1"
objects="$2"
folder="$3"
listed="$(cut -d ' ' -f 1 "$targets" 2>/dev/null | sort)"
if [ -z "$listed" ]; then
  echo "no fuzz targets are listed in $targets"
  exit 1
fi
compiled="$(cut -d ' ' -f 1 "$objects" 2>/dev/null | sort)"
present="$(find "$folder" -maxdepth 1 -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)"
if [ "$compiled" != "$present" ]; then
  echo "the objects in $objects are not those of the sources in $folder:"
  diff <(echo "$compiled") <(echo "$present") | sed -n 's/^< /  object, no source: /p; s/^> /  source, no object: /p'
  exit 1
fi
sources=""
while read -r name object; do
  if ! symbols="$(nm -C --defined-only "$object")"; then
    echo "could not read the symbols of $object ($name.cpp)"
    exit 1
  fi
  if grep -qE '(^|[ :])LLVMFuzzerTestOneInput(\(|$)' <<<"$symbols"; then
    sources+="$name"$'\n'
  fi
done <"$objects"
sources="$(printf '%s' "$sources" | sort)"
if [ "$listed" != "$sources" ]; then
  echo "the fuzz targets built differ from the target sources in $folder:"
  diff <(echo "$listed") <(echo "$sources") | sed -n 's/^< /  built, no source: /p; s/^> /  source, not built: /p'
  exit 1
fi
