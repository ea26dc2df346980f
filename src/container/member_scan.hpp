// Reading what a compressed file says of itself without restoring it: the
// kind of input its header names, and the members it holds.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "container/container_header.hpp"
#include "container/detection.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

// The public description of a detected input kind.
InputKind input_kind(const Detection& d);
// The kind of input that a header names.
InputKind kind_of_header(const ContainerHeader& h);

// Finds the members of a compressed file from its position by their
// trailers and headers, reading it once without decoding and holding about
// one read block. Throws a damaged-file Failure for what is seen to be cut
// or damaged (see Listing). With `each`, replaces its contents with every member.
Listing scan_members(std::FILE* in, const std::string& name, std::vector<Listing::Member>* each = nullptr);

}  // namespace quelm
