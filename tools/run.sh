#!/usr/bin/env bash
# Starts the server in the foreground from the repository root, which holds
# cfg/, html/, static/ and files/; data/, logs/, input/ and models/ are made
# here at run time.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."

model=models/bge-small-en-v1.5-f32.gguf
if [ ! -f "$model" ]; then
  mkdir -p models
  "$build_dir/larkspire-testmodel" "$model"
fi
if "$build_dir/larkspire-testmodel" --is-stand-in "$model"; then
  echo "note: $model is the generated lexical stand-in; for real embeddings put bge-small-en-v1.5-f32.gguf there (see README)"
fi
exec "$build_dir/larkspire"
