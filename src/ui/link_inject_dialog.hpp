#pragma once

// A window for one link: the values seen on it and a field to send values into its target.

#include <QDialog>
#include <QMap>
#include <QString>
#include <QVariant>
#include <functional>

#include "models/project.hpp"

namespace orvs {

class LinkInjectDialog : public QDialog {
    Q_OBJECT

public:
    LinkInjectDialog(const Link& link, const Node& target_node,
                     const QMap<QString, QString>& labels,
                     std::function<void()> on_incoming_clear = {}, QWidget* parent = nullptr);

    const Link& link() const { return link_; }

signals:
    void inject_requested(const QString& link_id, const QVariant& value);

private:
    Link link_;
    Node target_node_;
};

}  // namespace orvs
