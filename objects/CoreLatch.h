// The object interface in one include: Link, Module, EntityClass and the entity classes.
#pragma once

#include "EntityClasses.h"
