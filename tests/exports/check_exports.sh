#!/usr/bin/env bash
# Checks what the shared library exports against its public interface.
#   check_exports.sh LIBRARY C_HEADER
#
# - Its SONAME is libquelm.so.<major>.
# - Every function declared in the C header is exported, and no other quelm_*.
# - Every other symbol defined in the library's code (nm types T D B R) is one
#   of the C++ interface's functions, listed below: a function or class that
#   gains QUELM_API must be added here, on purpose.
# - Symbols of vague linkage (nm types W V u: template instances, statics of
#   inline functions, type information) are what the compiler emits with
#   default visibility for the C++ standard library's templates (whose
#   namespace is declared visible) and for the type information of types made
#   of built-in and standard library types alone, such as
#   `typeinfo for unsigned int (*)(unsigned int)` (many more of those under
#   clang's -fsanitize=function). They are tolerated as long as they name
#   nothing of quelm, but for quelm::Failure's type information and vtable,
#   which must be exported so that a program catches the exception thrown
#   inside the library.
set -euo pipefail

library=$1
header=$2
status=0

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [[ ! $soname =~ ^libquelm\.so\.[0-9]+$ ]]; then
  echo "SONAME is '$soname', not libquelm.so.<major>"
  status=1
fi

# The C++ interface's functions, by name (both overloads of compress and restore).
cpp_interface=(quelm::compress quelm::compress_descriptor quelm::compress_file quelm::list_file quelm::restore
               quelm::restore_descriptor quelm::restore_file quelm::test_file)
# The streams' members, by name.
for stream in RestoreStream CompressStream; do
  for member in "$stream" "~$stream" operator= code ended result; do
    cpp_interface+=("quelm::$stream::$member")
  done
done
failure_class=("typeinfo for quelm::Failure" "typeinfo name for quelm::Failure" "vtable for quelm::Failure")

# The C functions that the header declares.
mapfile -t c_interface < <(tr '\n' ' ' <"$header" | grep -oE 'QUELM_API [^;(]*\bquelm_[a-z_]+\(' |
                           grep -oE 'quelm_[a-z_]+\($' | tr -d '(' | sort -u)
if [ ${#c_interface[@]} -eq 0 ]; then
  echo "no functions found in $header"
  exit 1
fi

declare -A seen=()
while IFS= read -r line; do
  type=${line%% *}
  name=${line#* }
  function=${name%%(*}
  seen[$name]=1
  seen[$function]=1
  case $type in
    T | D | B | R)
      if [[ $name == quelm_* ]]; then
        [[ " ${c_interface[*]} " == *" $name "* ]] || { echo "exported but not declared in the C header: $name"; status=1; }
      else
        found=0
        for wanted in "${cpp_interface[@]}"; do [ "$function" == "$wanted" ] && [[ $name == "$function("* ]] && found=1; done
        for wanted in "${failure_class[@]}"; do [ "$name" == "$wanted" ] && found=1; done
        [ $found -eq 1 ] || { echo "exported beyond the public interface ($type): $name"; status=1; }
      fi
      ;;
    W | V | u)
      found=0
      for wanted in "${failure_class[@]}"; do [ "$name" == "$wanted" ] && found=1; done
      if [ $found -eq 0 ] && [[ $name == *quelm* ]]; then
        echo "exported beyond the public interface ($type): $name"
        status=1
      fi
      ;;
    *)
      echo "exported symbol of unexpected type $type: $name"
      status=1
      ;;
  esac
done < <(nm -D --defined-only "$library" | c++filt | sed -E 's/^[0-9a-f]+ //')

for wanted in "${c_interface[@]}" "${cpp_interface[@]}" "${failure_class[@]}"; do
  [ -n "${seen[$wanted]:-}" ] || { echo "not exported: $wanted"; status=1; }
done
exit $status
