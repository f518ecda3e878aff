# Sourced by the guards that keep a list of allowed files: is_allowed FILE is true when FILE
# matches the pattern of one "file-pattern => reason" entry of the array `allowed`.
is_allowed() {
  local rule
  for rule in ${allowed[@]+"${allowed[@]}"}; do
    [[ $1 =~ ^(${rule%% => *})$ ]] && return 0
  done
  return 1
}
