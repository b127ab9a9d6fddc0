// Placeholder of the web client until the web-client build replaces it: says so and offers
// the way out.
(function () {
  'use strict';
  var p = document.createElement('p');
  p.textContent = 'Signed in. The web client is not installed yet. ';
  var a = document.createElement('a');
  a.href = '/login.html';
  a.textContent = 'Sign out';
  p.appendChild(a);
  document.body.appendChild(p);
})();
