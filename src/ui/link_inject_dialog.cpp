#include "ui/link_inject_dialog.hpp"

namespace orvs {

LinkInjectDialog::LinkInjectDialog(const Link& link, const Node& target_node,
                                   const QMap<QString, QString>&, std::function<void()>,
                                   QWidget* parent)
    : QDialog(parent), link_(link), target_node_(target_node) {}

}  // namespace orvs
