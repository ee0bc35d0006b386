"""A first look at morvane."""
import morvane

print("morvane module loaded:", morvane.__name__)
