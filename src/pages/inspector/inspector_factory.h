#pragma once

#include <functional>

class QWidget;

namespace qv::pages::inspector {

/// "Ispeziona Libreria": the hierarchical inspector, or, when building it throws, the flat one after a log
/// line naming the failure. Thread: the GUI thread.
[[nodiscard]] QWidget* build_inspector_page(const std::function<QWidget*()>& hierarchical,
                                            const std::function<QWidget*()>& flat);

} // namespace qv::pages::inspector
