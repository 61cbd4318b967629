# The checks both wine scripts use; sourced. `scm` needs $scm_exe.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# value KEY TEXT: the value of the first KEY=value line of TEXT.
value() {
  sed -n "s/^$1=//p" <<<"$2" | head -n 1
}

expect_eq() {
  local what=$1 got=$2 want=$3
  [[ $got == "$want" ]] || fail "$what: got '$got', want '$want'"
  echo "ok: $what = $want"
}

scm() {
  wine "$scm_exe" "$@" </dev/null
}
