// The local 1M marker: a model id ending in "[1m]" asks for the one-million-token context. The
// marker is ours alone (tools' model lists and stacked model ids carry it); no upstream knows it, so
// it comes off before a request leaves the proxy.
//
//   strip_one_m_suffix_for_upstream("glm-4.6 [1M] ");   // "glm-4.6"
//   strip_one_m_suffix_for_upstream("glm-4.6 ");        // "glm-4.6 " (no marker: unchanged)
#pragma once

#include <string_view>

namespace vevodaz::proxy::model_mapper {

// `text` without its 1M marker: when `text`, less its trailing Unicode white space, ends with
// "[1m]" (either letter case), the marker and the white space before it are cut off. A text
// without the marker comes back whole, trailing white space included. The result is a view into
// `text`. Never fails.
std::string_view strip_one_m_suffix_for_upstream(std::string_view text);

}  // namespace vevodaz::proxy::model_mapper
