// Gallery::classify as this layer provides it: the classifier manager's classifier of that name
// for the gallery's recognizer, a classification matrix kept in the gallery per name (made anew
// when the classifier was reloaded, i.e. its exemplars changed), brought up to date, then the
// values for the faces that have none. Classifier_Manager::instance installs it in Gallery.
#pragma once

#include <string>

class Gallery;

void classify_through_manager(Gallery& gallery, const std::string& name);
