// Placeholder of the whiteboard client until the web-client build replaces it.
(function () {
  'use strict';
  var p = document.createElement('p');
  p.textContent = 'The whiteboard client is not installed yet.';
  document.getElementById('root').appendChild(p);
})();
