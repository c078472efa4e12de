#pragma once

class QWidget;

// What assistive technology (screen readers, UI Automation, AT-SPI) is told about the form
// beyond what Qt says by itself: a clickable label is a link that can be pressed, and pictures
// that only decorate are not there. Installing twice does nothing more.
void InstallFormAccessibility();

// Marks a label that only decorates; call before the label is first shown.
void MarkAsDecoration(QWidget *Widget);
